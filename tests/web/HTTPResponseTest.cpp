/*
 * Pins down, byte for byte, what an HTTPResponse puts on a connection and how it handles the file
 * it sends. A test sets up a response, by hand or from one of the ready-made error responses,
 * sends it through a PrintWriter into one end of a socket pair and compares what arrives at the
 * other end with literal text. The far end is read only once the writer is gone. The file tests
 * use real files in a temporary directory, and one of them follows the descriptor through a failed
 * open, a replacement, a move and destruction.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "TestSockets.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/HTMLEscape.h"
#include "web/HTTPResponse.h"

namespace {

/// Everything `response.send` (or only the header block) writes to a connection.
std::string sent(HTTPResponse& response, bool headerOnly = false) {
  SocketPair pair;
  {
    // The inner block destroys the writer before the far end is read, so nothing it does on
    // destruction comes too late for receiveAll.
    Log log;
    PrintWriter writer(log, pair.near());
    if (headerOnly) {
      response.writeHeader(writer);
    } else {
      response.send(writer);
    }
  }
  return pair.receiveAll();
}

// A closed descriptor makes fcntl fail with EBADF; any other failure still counts as open. errno
// is looked at only after a failure, because a success may leave an old value there. A number that
// was given out again passes as open, so ask right after the close.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the name has to be a writable array.
    char name[] = "/tmp/kiln-web-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    // The files go first, because rmdir removes only an empty directory. A file made without
    // makeFile is not in this list and would keep the directory alive.
    for (const std::string& f : files_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string makeFile(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream dies at the end of this statement, so the content is flushed and the
    // file closed before a response opens it.
    std::ofstream(path, std::ios::binary) << content;
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

TEST(HTTPResponse, FreshResponseHeader) {
  HTTPResponse response;
  EXPECT_EQ(sent(response, true),
            "HTTP/1.0 200 OK\r\n"
            "Server: Kilnhost/2.5.1\r\n"
            "Connection: close\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n");
  // Both arguments send the same object, in an unspecified order, so this also requires that a
  // response can be sent repeatedly with the same result.
  EXPECT_EQ(sent(response), sent(response, true)) << "no body, no file";
  // Only body and file bytes count; the header blocks sent above add nothing.
  EXPECT_EQ(response.bytesSent, 0);
}

TEST(HTTPResponse, SetStatusNamesTheKnownCodes) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {301, "Moved Permanently"},
      {404, "Not Found"},
      {501, "Not Implemented"},
      {500, "Not Implemented"},  // unknown code: the previous reason phrase stays
      {200, "OK"},
  };
  // One response runs through the cases in order. 500 shows the phrase left behind by 501, so
  // moving that row would change its expected text.
  HTTPResponse response;
  for (const auto& c : cases) {
    response.setStatus(c.code);
    EXPECT_EQ(response.status, c.code);
    EXPECT_EQ(response.statusText.str(), c.text) << c.code;
  }
}

TEST(HTTPResponse, BodyWithItsLengthAndType) {
  HTTPResponse response;
  // 3 bytes of opening tag, 1 for the h, 2 for the UTF-8 letter and 4 of closing tag make 10: the
  // length counts bytes, not the 9 characters.
  response.setBody("<p>h\xc3\xa9</p>", "text/html");
  EXPECT_EQ(sent(response),
            "HTTP/1.0 200 OK\r\n"
            "Server: Kilnhost/2.5.1\r\n"
            "Connection: close\r\n"
            "Content-Length: 10\r\n"
            "Content-Type: text/html\r\n"
            "\r\n"
            "<p>h\xc3\xa9</p>");
  EXPECT_EQ(response.bytesSent, 10);
}

// A kept connection changes only the "Connection" line; a moved response keeps the choice.
TEST(HTTPResponse, KeptConnectionSaysKeepAlive) {
  HTTPResponse response = HTTPResponse::notFound();
  response.keepAlive = true;
  HTTPResponse moved = std::move(response);
  const std::string text = sent(moved);
  // Cut before the length line, so this part does not depend on the size of the page.
  EXPECT_EQ(text.substr(0, text.find("Content-Length")),
            "HTTP/1.0 404 Not Found\r\n"
            "Server: Kilnhost/2.5.1\r\n"
            "Connection: keep-alive\r\n");
  // The first empty line ends the header; adding 4 steps over its CR LF CR LF, which leaves
  // exactly the page.
  EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), moved.errorPage().str());
}

TEST(HTTPResponse, StandardErrorResponses) {
  const std::string notFoundPage =
      "<html>\n<head><title>Not Found</title></head>\n"
      "<body><h1>Error 404: Not Found</h1></body>\n</html>\n";
  HTTPResponse notFound = HTTPResponse::notFound();
  EXPECT_EQ(notFound.errorPage().str(), notFoundPage);
  EXPECT_EQ(sent(notFound),
            "HTTP/1.0 404 Not Found\r\n"
            "Server: Kilnhost/2.5.1\r\n"
            "Connection: close\r\n"
            "Content-Length: " +
                std::to_string(notFoundPage.size()) +
                "\r\n"
                "Content-Type: text/html\r\n"
                "\r\n" +
                notFoundPage);

  HTTPResponse moved = HTTPResponse::movedPermanently("http://burner.example.org:12411/");
  const std::string movedPage =
      "<html>\n<head><title>Moved Permanently</title></head>\n"
      "<body><h1>Error 301: Moved Permanently</h1></body>\n</html>\n";
  // The Location line goes before the Server line; the rest has the same shape as the 404
  // response.
  EXPECT_EQ(sent(moved),
            "HTTP/1.0 301 Moved Permanently\r\n"
            "Location: http://burner.example.org:12411/\r\n"
            "Server: Kilnhost/2.5.1\r\n"
            "Connection: close\r\n"
            "Content-Length: " +
                std::to_string(movedPage.size()) +
                "\r\n"
                "Content-Type: text/html\r\n"
                "\r\n" +
                movedPage);

  HTTPResponse notImplemented = HTTPResponse::notImplemented();
  EXPECT_EQ(notImplemented.status, 501);
  EXPECT_EQ(notImplemented.body.str(),
            "<html>\n<head><title>Not Implemented</title></head>\n"
            "<body><h1>Error 501: Not Implemented</h1></body>\n</html>\n");
}

TEST(HTTPResponse, ErrorPageShowsItsTextAsPlainText) {
  HTTPResponse response;
  // Both fields are set directly: setStatus takes only a code, while the page must cope with any
  // text.
  response.status = 400;
  response.statusText = "Bad <script>\"x\" & 'y'</script>";
  // Title and heading are both escaped: angle brackets, both kinds of quotes and the ampersand
  // become entities, while the slash stays as it is.
  EXPECT_EQ(response.errorPage().str(),
            "<html>\n<head><title>Bad &lt;script&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/script&gt;"
            "</title></head>\n<body><h1>Error 400: Bad &lt;script&gt;&quot;x&quot; &amp; "
            "&#39;y&#39;&lt;/script&gt;</h1></body>\n</html>\n");
  EXPECT_EQ(htmlEscape("plain text 1/2").str(), "plain text 1/2");
}

TEST(HTTPResponse, ContentTypeByEndOfPath) {
  // The ending counts together with its dot: "html" alone and "page.html.bak" both get the
  // octet-stream default, like an ending that has no type.
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/etc/Kilnhost/status.html", "text/html"},
      {"favicon.ico", "image/x-icon"},
      {"Pyrecraft/Pyrecraft.jar", "application/x-jar"},
      {"Pyrecraft.jnlp", "application/x-java-jnlp-file"},
      {"logo.png", "image/png"},
      {"anim.gif", "image/gif"},
      {"Main.java", "text/plain"},
      {"README.txt", "text/plain"},
      {"INDEX.HTML", "application/octet-stream"},  // case-sensitive
      {"page.html.bak", "application/octet-stream"},
      {"html", "application/octet-stream"},
      {"image.iso", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_STREQ(HTTPResponse::contentTypeFor(c.path), c.type) << c.path;
}

using HTTPResponseFile = TempDir;

TEST_F(HTTPResponseFile, FileIsSentInBlocksAfterTheBody) {
  std::string content;
  // The pattern repeats every 251 bytes, which does not divide 4096: each block starts 80 places
  // further into it (4096 = 16 * 251 + 80), so swapped or repeated blocks would not compare equal.
  for (int i = 0; i < 10000; ++i) content += static_cast<char>(i * 7 % 251);
  const std::string path = makeFile("disc.png", content);

  HTTPResponse response;
  response.setBody("prefix", "text/plain");
  response.setFile(path);
  // A SOCK_SEQPACKET socket keeps the bounds of each write, so the packets show how the output was
  // split; a stream would run them together.
  SocketPair pair(SOCK_SEQPACKET);
  {
    Log log;
    PrintWriter writer(log, pair.near());
    response.send(writer);
  }
  std::vector<std::string> packets = pair.receivePackets();
  // The header and the body go out in one write, then the file in blocks.
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0],
            "HTTP/1.0 200 OK\r\n"
            "Server: Kilnhost/2.5.1\r\n"
            "Connection: close\r\n"
            "Content-Length: 10000\r\n"
            "Content-Type: image/png\r\n"
            "\r\n"
            "prefix");
  EXPECT_EQ(packets[1].size(), 4096u);
  EXPECT_EQ(packets[2].size(), 4096u);
  // The remainder: 10000 - 2 * 4096 = 1808.
  EXPECT_EQ(packets[3].size(), 1808u);
  EXPECT_EQ(packets[1] + packets[2] + packets[3], content);
  EXPECT_EQ(response.bytesSent, 6 + 10000);
}

TEST_F(HTTPResponseFile, EmptyFile) {
  HTTPResponse response;
  response.setFile(makeFile("empty.txt", ""));
  // An empty file still gets a length line, with 0, and the type of its name; a response with
  // neither body nor file has no length line.
  EXPECT_EQ(sent(response),
            "HTTP/1.0 200 OK\r\n"
            "Server: Kilnhost/2.5.1\r\n"
            "Connection: close\r\n"
            "Content-Length: 0\r\n"
            "Content-Type: text/plain\r\n"
            "\r\n");
  EXPECT_EQ(response.bytesSent, 0);
}

TEST_F(HTTPResponseFile, ResponseOwnsItsFile) {
  const std::string first = makeFile("a.txt", "first");
  const std::string second = makeFile("b.html", "second");
  // Declared outside the block so that the descriptor can still be tested after the response is
  // destroyed.
  int firstFd;
  int secondFd;
  {
    HTTPResponse response;
    response.setFile(first);
    firstFd = response.fileDescriptor();
    ASSERT_GE(firstFd, 0);

    try {
      response.setFile(dir_ + "/missing.html");
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message.str(), "Cannot open " + dir_ + "/missing.html");
    }
    EXPECT_EQ(response.fileDescriptor(), firstFd) << "a failed setFile keeps the file";
    EXPECT_TRUE(isOpen(firstFd));

    response.setFile(second);
    secondFd = response.fileDescriptor();
    // This also fixes the order inside setFile: open the new file, then close the old one. Closed
    // first, the old number would be free for the new file, and isOpen would find it open again.
    EXPECT_FALSE(isOpen(firstFd)) << "replaced file is closed";

    HTTPResponse moved = std::move(response);
    EXPECT_EQ(moved.fileDescriptor(), secondFd);
    // Giving up the descriptor leaves -1 behind, so only one of the two destructors closes the
    // file.
    EXPECT_EQ(response.fileDescriptor(), -1);  // NOLINT: checking the moved-from state
    std::string out = sent(moved);
    EXPECT_NE(out.find("Content-Type: text/html\r\n\r\nsecond"), std::string::npos) << out;
  }
  EXPECT_FALSE(isOpen(secondFd)) << "destruction closes the file";
}

}  // namespace
