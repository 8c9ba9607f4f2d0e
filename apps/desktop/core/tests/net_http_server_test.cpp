// The HTTP/1.1 server: route matching, and serving on 127.0.0.1 to curl
// (streamed bodies both ways, HEAD, a response cut by its body's error).

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "net/http_server.hpp"
#include "rt/runtime.hpp"
#include "support/curl.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace korvexa {
namespace {

namespace http = net::http;
using boost::asio::ip::tcp;

rt::awaitable<http::Response> ok(http::Request&) {
  co_return http::text(200, "ok");
}

TEST(HttpRouter, Matches) {
  http::Router r;
  r.get("/{t}/", ok).get("/{t}/f/{i:u64}", ok).get("/{t}/all.zip", ok).put("/{t}/up/{name}", ok);
  struct Case {
    const char* method;
    const char* target;
    unsigned status;  // 0: a handler runs
    std::vector<std::pair<std::string, std::string>> params;
  };
  // 404 means no pattern fits the path, 405 that one fits but for another method, and 400 that a
  // parameter is malformed. 18446744073709551616 is one more than a u64 holds. Splitting comes
  // before decoding, so a%2Fb stays one segment and yields a/b, while fixed text is compared
  // undecoded, so %61ll.zip is not all.zip.
  const Case cases[] = {
      {"GET", "/tok/", 0, {{"t", "tok"}}},
      {"GET", "/tok/?x=1", 0, {{"t", "tok"}}},
      {"GET", "/tok", 404, {}},
      {"GET", "/", 404, {}},
      {"GET", "/tok/f/12", 0, {{"t", "tok"}, {"i", "12"}}},
      {"GET", "/tok/f/+1", 0, {{"t", "tok"}, {"i", "+1"}}},
      {"GET", "/tok/f/abc", 400, {}},
      {"GET", "/tok/f/", 400, {}},
      {"GET", "/tok/f/18446744073709551616", 400, {}},
      {"GET", "/tok/f/1/", 404, {}},
      {"PUT", "/tok/", 405, {}},
      {"DELETE", "/tok/f/1", 405, {}},
      {"GET", "/tok/up/x", 405, {}},
      {"PUT", "/tok/up/a%2Fb", 0, {{"t", "tok"}, {"name", "a/b"}}},
      {"PUT", "/tok/up/%E2%82%AC", 0, {{"t", "tok"}, {"name", "\xE2\x82\xAC"}}},
      {"PUT", "/tok/up/bad%2", 400, {}},
      {"PUT", "/tok/up/bad%zz", 400, {}},
      {"GET", "/t%6Fk/", 0, {{"t", "tok"}}},
      {"GET", "/tok/%61ll.zip", 404, {}},
      {"GET", "relative", 404, {}},
  };
  for (const Case& c : cases) {
    http::Router::Match m = r.match(c.method, c.target);
    // When there is a handler, m.status is not consulted and 0 is compared instead, the table's
    // mark for a match.
    EXPECT_EQ(m.handler == nullptr ? m.status : 0u, c.status) << c.method << " " << c.target;
    if (c.status == 0) {
      EXPECT_EQ(m.params, c.params) << c.target;
    }
  }
}

// A stream of `pieces` chunks of 64 KiB, failing after them when `fail` is set.
class Pieces final : public http::Stream {
 public:
  Pieces(int pieces, bool fail) : left_(pieces), fail_(fail) {}
  rt::awaitable<Result<std::optional<std::string>>> next() override {
    // The count drops on each call: with 3 pieces the calls see 3, 2 and 1 and return a chunk, and
    // the fourth sees 0 and ends the stream. An empty optional is the normal end, distinct from an
    // error.
    if (left_-- > 0) co_return std::optional<std::string>(std::string(65536, 'p'));
    if (fail_) co_return fail("broken");
    co_return std::optional<std::string>();
  }

 private:
  int left_;
  bool fail_;
};

class HttpServe : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Router r;
    r.get("/stream/{n:u64}", [](http::Request& q) -> rt::awaitable<http::Response> {
      http::Response res;
      const auto n = static_cast<int>(q.param_u64("n"));
      // With x-fail the announced length is one byte more than the pieces add up to: for n = 3,
      // 196609 against 196608 sent. Without that byte the client would already hold a complete
      // response when the body's error comes.
      res.set("content-length", std::to_string(n * 65536 + (q.field("x-fail") ? 1 : 0)));
      res.body = std::make_unique<Pieces>(n, q.field("x-fail").has_value());
      co_return res;
    });
    r.put("/count", [counted = counted](http::Request& q) -> rt::awaitable<http::Response> {
      std::uint64_t total = 0;
      while (true) {
        // Both an error and the end of the body leave the loop, so a broken upload shows up as a
        // total below the size sent.
        auto piece = co_await q.body->next(1 << 20);
        if (!piece || !*piece) break;
        total += (*piece)->size();
      }
      *counted = total;
      co_return http::text(201, std::to_string(total));
    });
    // Port 0 asks the system for a free port, which must be read before the acceptor is moved into
    // serve. The socket already listens here, so curl can connect as soon as SetUp returns.
    tcp::acceptor a(rt::current_runtime().executor(), tcp::endpoint(tcp::v4(), 0));
    port = a.local_endpoint().port();
    auto router = std::make_shared<const http::Router>(std::move(r));
    server = boost::asio::co_spawn(rt::current_runtime().make_strand(),
                                   http::serve(std::move(a), router), boost::asio::use_future);
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  test::TempDir dir;
  std::uint16_t port = 0;
  // Shared with the handler: the server outlives the fixture, so the handler
  // must not reach into it.
  std::shared_ptr<std::atomic<std::uint64_t>> counted =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Kept but not waited on: a future made by use_future does not block in its destructor, so a
  // test can end while serve still runs.
  std::future<Result<>> server;
};

TEST_F(HttpServe, StreamsBothWays) {
  test::CurlReply r = test::curl(dir.path(), {url("/stream/40")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.body.size(), 40u * 65536);

  // No HEAD route is registered: the GET route answers, and the reply reports the length its
  // handler set.
  test::CurlReply head = test::curl(dir.path(), {"-I", url("/stream/40")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(40 * 65536));

  // An error of the body cuts the response before its announced length.
  test::CurlReply cut = test::curl(dir.path(), {"-H", "x-fail: 1", url("/stream/3")});
  // The status line left before the body failed, so it still says 200; curl's exit code 18, a
  // partial transfer, is what reveals the cut.
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.exit, 18);
  EXPECT_EQ(cut.body.size(), 3u * 65536);

  // An upload far above the library's default body limit, read piece by piece.
  test::write_random_file(dir / "big.bin", 12 << 20, 3);
  test::CurlReply up = test::curl(
      dir.path(), {"-X", "PUT", "--data-binary", "@" + (dir / "big.bin").string(), url("/count")});
  EXPECT_EQ(up.status, 201);
  EXPECT_EQ(up.body, std::to_string(12 << 20));

  // Several requests on one connection.
  test::CurlReply two =
      test::curl(dir.path(), {url("/stream/1"), "-o", (dir / "second").string(), url("/stream/2")});
  EXPECT_EQ(two.exit, 0);
  EXPECT_EQ(test::read_file(dir / "second").size(), 2u * 65536);

  EXPECT_EQ(test::curl(dir.path(), {url("/nothing")}).status, 404);
  EXPECT_EQ(test::curl(dir.path(), {"-X", "POST", url("/count")}).status, 405);
}

}  // namespace
}  // namespace korvexa
