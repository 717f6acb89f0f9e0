// The web layer's ways back to the loop: posts from other threads,
// connection ids, answers given later, timers, and going away.
#include <atomic>
#include <thread>

#include "web_harness.h"

using namespace webtest;

namespace {

// Exercises what reaches the server outside a request's own handler call: deferred answers, posted
// functions, timers and shutdown. A handler that defers gets an id, and the test later turns this
// back into a connection with mg_find_connection() instead of keeping the pointer, because the
// connection may be gone by then. All such work runs on the thread that polls the server, which
// here is the test's own, so the tests must keep polling for anything to happen.
TEST(WebLater, DeferredAnswerHoldsThePipelineAndGoesOnAfterIt) {
  Harness h;
  mg_conn_id waiting = 0;
  h.behaviour = [&](struct mg_connection *conn, enum mg_event ev) {
    if (ev == MG_AUTH) return 1;
    if (ev != MG_REQUEST) return 0;
    if (strcmp(conn->uri, "/later") == 0) {
      waiting = mg_defer_answer(conn);
      return 1;
    }
    mg_send_body(conn, "now", 3);
    return 1;
  };
  ASSERT_EQ(h.listen(), nullptr);
  Client c(&h);
  c.send(get("/later?x=1") + get("/now"));
  ASSERT_TRUE(h.poll_until([&] { return waiting != 0; }));
  // The request behind it is not read, let alone answered, meanwhile.
  for (int i = 0; i < 50; i++)
    h.poll(2);
  c.drain();
  EXPECT_EQ(c.in, "");
  EXPECT_EQ(h.count(MG_REQUEST), 1);

  struct mg_connection *conn = mg_find_connection(h.server, waiting);
  ASSERT_NE(conn, nullptr);
  EXPECT_STREQ(conn->query_string, "x=1"); // the request is still there
  EXPECT_STREQ(mg_get_header(conn, "Host"), "127.0.0.1");
  mg_send_header(conn, "Content-Type", "application/json");
  mg_send_data(conn, "[1]", 3);
  mg_answer_done(conn);
  EXPECT_EQ(c.take_chunked_answer(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n3\r\n[1]\r\n0\r\n\r\n");
  EXPECT_EQ(c.take_through("now"),
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnow");

  // A second deferral on the same connection, answered with nothing at
  // all, is an empty 200.
  waiting = 0;
  c.send(get("/later"));
  ASSERT_TRUE(h.poll_until([&] { return waiting != 0; }));
  mg_answer_done(mg_find_connection(h.server, waiting));
  EXPECT_EQ(c.take_chunked_answer(),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
}

// An id kept for a deferred answer can outlive its connection. It must then find nothing, and
// never a newer client that would get somebody else's answer.
TEST(WebLater, IdsOfClosedConnectionsFindNothingAndAreNeverReused) {
  Harness h;
  std::vector<mg_conn_id> deferred;
  h.behaviour = [&](struct mg_connection *conn, enum mg_event ev) {
    if (ev == MG_AUTH) return 1;
    if (ev != MG_REQUEST) return 0;
    deferred.push_back(mg_defer_answer(conn));
    EXPECT_EQ(mg_connection_id(conn), deferred.back());
    return 1;
  };
  ASSERT_EQ(h.listen(), nullptr);
  // 0 is never a connection's id, so callers can use it for "none".
  EXPECT_EQ(mg_find_connection(h.server, 0), nullptr);
  {
    // The block ends this client's life and closes its socket while the answer is still owed.
    Client gone(&h);
    gone.send(get("/a"));
    ASSERT_TRUE(h.poll_until([&] { return deferred.size() == 1; }));
  }
  // Its answer comes while the peer has gone: the layer notices at the
  // write at the latest, and the id then finds nothing.
  struct mg_connection *conn = mg_find_connection(h.server, deferred[0]);
  // Nothing has polled since the client went, so the server has not noticed yet and the id still
  // finds the connection.
  ASSERT_NE(conn, nullptr);
  mg_send_body(conn, "late", 4);
  mg_answer_done(conn);
  ASSERT_TRUE(h.poll_until(
      [&] { return mg_find_connection(h.server, deferred[0]) == nullptr; }));
  Client next(&h);
  next.send(get("/b"));
  ASSERT_TRUE(h.poll_until([&] { return deferred.size() == 2; }));
  // The second id is compared after the first connection is gone, which is when a reused number
  // would appear.
  EXPECT_NE(deferred[1], deferred[0]);
  EXPECT_NE(mg_find_connection(h.server, deferred[1]), nullptr);
}

TEST(WebLater, PostsFromOtherThreadsRunOnTheLoopInOrder) {
  Harness h;
  ASSERT_EQ(h.listen(), nullptr);
  struct Seen {
    // The test's own thread is the one that polls, so it counts as the loop.
    std::thread::id loop = std::this_thread::get_id();
    std::vector<int> order;
    bool all_on_loop = true;
  } seen;
  // Allocated for each post and deleted by the posted function, which therefore has to run exactly
  // once.
  struct Item {
    Seen *seen;
    int n;
  };
  static const int kPosts = 2000;
  // Posts while the main thread polls. `order` and `all_on_loop` need no lock, because only posted
  // functions on the loop's thread touch them until the check.
  std::thread poster([&] {
    for (int i = 0; i < kPosts; i++)
      mg_post(
          h.server,
          [](void *data) {
            Item *item = static_cast<Item *>(data);
            item->seen->all_on_loop &=
                std::this_thread::get_id() == item->seen->loop;
            item->seen->order.push_back(item->n);
            delete item;
          },
          new Item{&seen, i});
  });
  bool all = h.poll_until([&] { return seen.order.size() == kPosts; });
  // Join before the assertion: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the whole program.
  poster.join();
  ASSERT_TRUE(all);
  EXPECT_TRUE(seen.all_on_loop);
  for (int i = 0; i < kPosts; i++)
    ASSERT_EQ(seen.order[(size_t)i], i);
}

TEST(WebLater, TimersRunOnceUnlessCancelled) {
  Harness h;
  ASSERT_EQ(h.listen(), nullptr);
  // Declared after the Harness and so destroyed before it. The timer left over at the end points
  // here and must not fire while the server is torn down.
  std::vector<int> ran;
  auto note = [](void *data) {
    static_cast<std::vector<int> *>(data)->push_back(1);
  };
  // The cancelled timer is due first, at 10 against 30, so if cancelling failed it would have run
  // before the kept one.
  mg_timer_id kept = mg_set_timer(h.server, 30, note, &ran);
  mg_timer_id dropped = mg_set_timer(h.server, 10, note, &ran);
  EXPECT_NE(kept, dropped);
  mg_cancel_timer(h.server, dropped);
  ASSERT_TRUE(h.poll_until([&] { return !ran.empty(); }));
  // Go on polling after the first run, so that a timer that repeats would be counted.
  for (int i = 0; i < 30; i++)
    h.poll(2);
  EXPECT_EQ(ran.size(), 1u);
  mg_cancel_timer(h.server, kept); // has run: nothing happens
  // One left when the server goes never runs.
  mg_set_timer(h.server, 5000, note, &ran);
}

TEST(WebLater, GoingAwayClosesPagesWith1001AndEveryOtherConnection) {
  Harness h;
  ASSERT_EQ(h.listen(), nullptr);
  WsClient page1(&h), page2(&h);
  ASSERT_TRUE(page1.upgraded());
  ASSERT_TRUE(page2.upgraded());
  Client idle(&h);
  idle.send(get("/answer"));
  // Once its answer is complete this connection is idle but still open, which is the state the
  // shutdown has to end.
  idle.take_chunked_answer();
  ASSERT_TRUE(h.poll_until([&] { return h.count(MG_WS_CONNECT) == 2; }));
  mg_going_away(h.server);
  for (WsClient *page : {&page1, &page2}) {
    Frame f = read_frame(*page);
    // 0x88 is the final-fragment bit 0x80 plus opcode 8, a close frame. Its payload is the code in
    // network byte order: 0x03e9 is 3 * 256 + 233 = 1001.
    EXPECT_EQ(f.first_byte, 0x88);
    EXPECT_EQ(f.payload, std::string("\x03\xe9", 2));
    EXPECT_TRUE(page->closed_by_peer());
  }
  EXPECT_TRUE(idle.closed_by_peer());
  // The clients seeing the close is not enough; the server must have let go of its side as well.
  EXPECT_TRUE(h.poll_until([&] { return mg_client_count(h.server) == 0; }));
  // Nothing is accepted any more.
  Client late(&h);
  late.send(get("/answer"));
  for (int i = 0; i < 20; i++)
    h.poll(2);
  late.drain();
  EXPECT_EQ(late.in, "");
  // Going away only closes connections; it does not ask for the service to be stopped.
  EXPECT_EQ(h.stop_calls(), 0);
}

} // namespace
