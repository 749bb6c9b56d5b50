#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "TestSockets.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/SocketInputStream.h"
#include "support/LogCapture.h"
#include "web/HTTPRequest.h"

namespace {

/// Parses `input` sent in one piece and followed by the end of input, tracing to `log` when
/// one is given. Returns the parse error, or "" and the request in `out`.
std::string parse(const std::string& input, std::unique_ptr<HTTPRequest>* out = nullptr,
                  Log* log = nullptr) {
  SocketPair pair;
  pair.send(input);
  pair.closeFar();
  SocketInputStream in(pair.near());
  Log quiet;
  try {
    auto request = std::make_unique<HTTPRequest>(log != nullptr ? *log : quiet, in);
    if (out != nullptr) *out = std::move(request);
    return "";
  } catch (const Exception& e) {
    return e.message.str();
  }
}

struct Parsed {
  const char* input;
  const char* method;
  const char* uri;
  const char* protocol;
  const char* host;
};

TEST(HTTPRequest, ParsesRequestLineAndHost) {
  const std::string longUri = "/" + std::string(1023, 'u');  // exactly the longest word
  const std::string longRequest = "GET " + longUri + " HTTP/1.0\r\n\r\n";
  const Parsed cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "HTTP/1.0", ""},
      {"GET / HTTP/1.0\n\n", "GET", "/", "HTTP/1.0", ""},
      {"GET / HTTP/1.0\r\r", "GET", "/", "HTTP/1.0", ""},
      {"GET\t/a   HTTP/1.0 \r\n\r\n", "GET", "/a", "HTTP/1.0", ""},
      {"HEAD /status.html HTTP/1.0\r\nHost: burner.example.org:12411\r\n"
       "User-Agent: Test/1.0 (X11; Linux)\r\n\r\n",
       "HEAD", "/status.html", "HTTP/1.0", "burner.example.org"},
      {"get /x HTTP/1.1\r\nhost: a.example\r\n\r\n", "get", "/x", "HTTP/1.1", "a.example"},
      {"GET / HTTP/1.0\r\nHost:\r\n\r\n", "GET", "/", "HTTP/1.0", ""},
      // Bytes after the empty line (a body, a second request) are not read.
      {"GET / HTTP/1.0\r\n\r\nGARBAGE", "GET", "/", "HTTP/1.0", ""},
      {longRequest.c_str(), "GET", longUri.c_str(), "HTTP/1.0", ""},
  };
  for (const Parsed& c : cases) {
    SCOPED_TRACE(c.input);
    std::unique_ptr<HTTPRequest> request;
    ASSERT_EQ(parse(c.input, &request), "");
    EXPECT_EQ(request->method.str(), c.method);
    EXPECT_EQ(request->uri.str(), c.uri);
    EXPECT_EQ(request->protocol.str(), c.protocol);
    EXPECT_EQ(request->host.str(), c.host);
  }
}

TEST(HTTPRequest, MalformedRequestsFail) {
  const struct {
    std::string input;
    const char* error;
  } cases[] = {
      {"", "method expected"},
      {"\r\n", "method expected"},
      {"GET\r\n", "URI expected"},
      {"GET /\r\n\r\n", "protocol expected"},
      // End of input inside a word drops the word.
      {"GET / HTTP/1.0", "protocol expected"},
      {"GET / HTTP/1.0 ", "EOL expected"},
      {"GE", "method expected"},
      {"GET / HTTP/1.0 extra\r\n\r\n", "EOL expected"},
      // ':' is a word of its own: the URI is "http", the protocol ":".
      {"GET http://burner.example.org/ HTTP/1.0\r\n\r\n", "EOL expected"},
      // A word ends after 1024 characters; the rest becomes the protocol.
      {"GET /" + std::string(1024, 'u') + " HTTP/1.0\r\n\r\n", "EOL expected"},
      {"GET / HTTP/1.0\r\nHost burner.example.org\r\n\r\n", ": expected"},
      {"GET / HTTP/1.0\r\n: value\r\n\r\n", ": expected"},
      // The input ends before the empty line: after a header, inside a value, inside a name.
      {"GET / HTTP/1.0\r\n", ": expected"},
      {"GET / HTTP/1.0\r\nHost: burner.example.org\r\n", ": expected"},
      {"GET / HTTP/1.0\r\nHost: burner.exam", ": expected"},
      {"GET / HTTP/1.0\r\nUser-Ag", ": expected"},
      // Continuation lines are not folded into the previous value: each line is a header.
      {"GET / HTTP/1.0\r\nX-Long: first\r\n  second part\r\n\r\n", ": expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 80));
    EXPECT_EQ(parse(c.input), c.error);
  }
}

// For any other method only the method word is read; the stream stands right behind it.
TEST(HTTPRequest, OtherMethodsReadOnlyTheMethod) {
  const struct {
    const char* input;
    const char* method;
    const char* rest;
  } cases[] = {
      {"PUT /x HTTP/1.0\r\nbroken header\r\n", "PUT", " /x HTTP/1.0\r\nbroken header\r\n"},
      {"KILN\nsetProtocol 4\n", "KILN", "\nsetProtocol 4\n"},
      {"kiln x", "kiln", " x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    SocketPair pair;
    pair.send(c.input);
    pair.closeFar();
    SocketInputStream in(pair.near());
    Log log;
    HTTPRequest request(log, in);
    EXPECT_EQ(request.method.str(), c.method);
    EXPECT_TRUE(request.uri.empty());
    EXPECT_TRUE(request.protocol.empty());
    EXPECT_TRUE(request.host.empty());
    std::string rest;
    for (int ch; (ch = in.read()) >= 0;) rest += static_cast<char>(ch);
    EXPECT_EQ(rest, c.rest);
  }
}

// A value keeps at most 1001 words; the rest of its line is still consumed, so the next
// header is read normally.
TEST(HTTPRequest, OverlongHeaderValueIsConsumedWholly) {
  std::string many;
  for (int i = 0; i < 1500; ++i) many += " w" + std::to_string(i);
  std::unique_ptr<HTTPRequest> request;
  ASSERT_EQ(parse("GET / HTTP/1.0\r\nX-Many:" + many + "\r\nHost: h.example\r\n\r\n", &request),
            "");
  EXPECT_EQ(request->host.str(), "h.example");
}

TEST(HTTPRequest, AcceptLanguageHeaderIsRanked) {
  std::unique_ptr<HTTPRequest> request;
  ASSERT_EQ(parse("GET / HTTP/1.0\r\nAccept-Language: de-de,en;q=0.5,fr;q=0.8\r\n\r\n", &request),
            "");
  const AcceptLanguage& al = request->acceptLanguage;
  ASSERT_EQ(al.count, 3);
  EXPECT_STREQ(al.entries[0].language, "de");
  EXPECT_STREQ(al.entries[0].country, "DE");
  EXPECT_EQ(al.entries[0].quality, 100);
  EXPECT_STREQ(al.entries[1].language, "fr");
  EXPECT_EQ(al.entries[1].quality, 80);
  EXPECT_STREQ(al.entries[2].language, "en");
  EXPECT_STREQ(al.entries[2].country, "  ");
  EXPECT_EQ(al.entries[2].quality, 50);
  EXPECT_TRUE(al.language.empty());
  EXPECT_TRUE(al.country.empty());
}


// Whether the client asks to keep the connection, or says it sends nothing more: by its
// protocol and "Connection" header; neither with a body that the server would not read.
TEST(HTTPRequest, PersistentOrLastFollowsProtocolConnectionHeaderAndBody) {
  const struct {
    const char* input;
    bool persistent;
    bool last;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", false, true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false},
      {"GET / HTTP/1.0\r\nconnection: Keep-Alive\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, false},
      {"HEAD / http/1.1\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false, true},
      {"GET / HTTP/1.1\r\nConnection: Upgrade, CLOSE\r\n\r\n", false, true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false, true},
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", false, false},
      {"GET / HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody", false, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\nbody", false,
       false},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, false},
      {"GET / HTTP/2.0\r\n\r\n", false, true},
      {"KILN\r\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::unique_ptr<HTTPRequest> request;
    ASSERT_EQ(parse(c.input, &request), "");
    EXPECT_EQ(request->persistent, c.persistent);
    EXPECT_EQ(request->last, c.last);
  }
}

TEST(HTTPRequest, HeadersAreTracedUnderTheirDebugKeys) {
  LogCapture capture(1, "HTTPRequest,AcceptLanguage");
  std::string error =
      parse("GET / HTTP/1.0\r\nHost: h.example:8080\r\nAccept-Language: en-gb, fr;q=0.25\r\n\r\n",
            nullptr, &capture.log());
  ASSERT_EQ(error, "");

  const std::string log = capture.text();
  EXPECT_NE(log.find(" L* - <Host> <h.example : 8080>\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" L* - <Accept-Language> <en-gb , fr;q=0.25>\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" L* enGB 100\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" L* fr   25\n"), std::string::npos) << log;
}

}  // namespace
