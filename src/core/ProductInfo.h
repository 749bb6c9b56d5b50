// The constant texts that name this product: used by the "Server:" header, the about page
// and the usage text.
#pragma once

/// The product information record, in the order the pages list it.
struct ProductInfo {
  static constexpr const char* authorName = "The Kilnhost developers";
  static constexpr const char* authorHomePage = "https://kilnhost.example.org/";
  static constexpr const char* cdrdaoHomePage = "https://packages.debian.org/stable/cdrdao";
  static constexpr const char* cdrecordHomePage = "https://packages.debian.org/stable/wodim";
  static constexpr const char* growisofsHomePage =
      "https://packages.debian.org/stable/growisofs";
  static constexpr const char* dvdRwToolsHomePage =
      "https://packages.debian.org/stable/dvd+rw-tools";
  static constexpr const char* legalNotice =
      "This program comes with ABSOLUTELY NO WARRANTY; see the licence for details.";
  static constexpr const char* authorEmail = "kilnhost@example.org";
  /// Kept for the record's layout; no page shows it.
  static constexpr const char* marker = "";
  static constexpr const char* mkisofsHomePage = "https://packages.debian.org/stable/genisoimage";
  static constexpr const char* mpg123HomePage = "https://packages.debian.org/stable/mpg123";
  static constexpr const char* vorbisToolsHomePage =
      "https://packages.debian.org/stable/vorbis-tools";
  static constexpr const char* serverName = "Kilnhost";
  static constexpr const char* productName = "Pyrelink";
  static constexpr const char* projectHomePage = "https://kilnhost.example.org/";
  static constexpr const char* soxHomePage = "https://packages.debian.org/stable/sox";
  static constexpr const char* description = "network CD and DVD writing server";
  static constexpr const char* version = "2.5.1";
};
