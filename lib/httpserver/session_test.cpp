/*
 * Drives a Session by hand, with no socket or event loop, and checks the Actions it returns. A
 * table test feeds each session a list of events and compares, after every one, the actions, the
 * unsent bytes and the reading and closing state. Two further tests cover what the table leaves
 * out: that bytes handed out for sending keep their address, and that sessions sharing one memory
 * budget affect each other.
 */
#include "httpserver/session.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace appkit {

// GoogleTest finds this by argument-dependent lookup, which does not look into an unnamed
// namespace, so it has to stay beside Actions in appkit.
void PrintTo(const Actions& a, std::ostream* out) {
  *out << "{send " << a.send << ", shutDown " << a.shutDown << ", close " << a.close << "}";
}

namespace {

const std::string kGet = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kGetClose = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

// One event handed to the session, and what it must answer.
struct Step {
  // kSentAll takes whatever Unsent() shows at that moment, so a case need not know an answer's
  // length; kSent takes a fixed count.
  enum Event { kReceived, kReceivedFilled, kSent, kSentAll, kPeerClosed, kFailed };
  Event event;
  // The bytes received, or the count sent for kSent.
  std::string bytes;
  Actions want;
  // What the session holds afterwards: unsent bytes (-1 for any count above 0), and whether the
  // loop should read.
  long unsent;
  // True after a shutdown as well, since a draining session still reads what it drops.
  bool wantsBytes;
};

Step received(std::string bytes, Actions want, long unsent, bool wantsBytes = true) {
  return {Step::kReceived, std::move(bytes), want, unsent, wantsBytes};
}

constexpr Actions kNothing{};
constexpr Actions kSend{.send = true};
constexpr Actions kShutDown{.shutDown = true};
constexpr Actions kClose{.close = true};

TEST(SessionTest, EventsGetTheirActions) {
  // kGet is 27 bytes, so this stops at 2428 copies, 65556 bytes; answers at least as long as their
  // requests then reach kReadSize in one call.
  std::string many;
  while (many.size() < kReadSize) many += kGet;
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // In the case of bytes after the last request, kGetClose leaves the session in kClosingWhenSent;
  // "GET" is not parsed but moves it to kDrainingWhenSent, so sending the answer yields a shutdown
  // instead of a close.
  const Case cases[] = {
      {"a request is answered and the connection waits for the next",
       {received(kGet, kSend, -1), {Step::kSentAll, "", kNothing, 0, true}}},
      {"a head in pieces is answered once whole",
       {received(kGet.substr(0, 10), kNothing, 0), received(kGet.substr(10), kSend, -1)}},
      {"the last request closes the connection once its answer is out",
       {received(kGetClose, kSend, -1, false), {Step::kSentAll, "", kClose, 0, false}}},
      {"after a last request that filled the read, the connection shuts down and drains",
       {{Step::kReceivedFilled, kGetClose, kSend, -1, false},
        {Step::kSentAll, "", kShutDown, 0, true},
        received("more", kNothing, 0),
        {Step::kPeerClosed, "", kClose, 0, false}}},
      {"bytes after the last request turn the close into a drain",
       {received(kGetClose, kSend, -1, false),
        received("GET", kNothing, -1, false),
        {Step::kSentAll, "", kShutDown, 0, true}}},
      {"a part sent leaves the rest to send",
       {received(kGet, kSend, -1), {Step::kSent, "10", kSend, -1, true}}},
      {"answers made while a send is under way follow it",
       {received(kGet, kSend, -1),
        received(kGet, kNothing, -1),
        {Step::kSentAll, "", kSend, -1, true},
        {Step::kSentAll, "", kNothing, 0, true}}},
      {"a read's worth of unsent answers pauses reading until they are sent",
       {received(many, kSend, -1, false), {Step::kSentAll, "", kNothing, 0, true}}},
      {"the client's end with answers unsent closes once they are out",
       {received(kGet, kSend, -1),
        {Step::kPeerClosed, "", kNothing, -1, false},
        {Step::kSentAll, "", kClose, 0, false}}},
      {"the client's end between requests closes at once",
       {{Step::kPeerClosed, "", kClose, 0, false}}},
      {"a refused head shuts down and drains after its answer, as its rest may still come",
       {received("BAD\r\n\r\n", kSend, -1, false), {Step::kSentAll, "", kShutDown, 0, true}}},
      {"a failure closes at once",
       {received(kGet, kSend, -1), {Step::kFailed, "", kClose, -1, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionShared shared;
    Session session;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      Actions got;
      switch (step.event) {
        case Step::kReceived:
        case Step::kReceivedFilled:
          got = session.Received(step.bytes, step.event == Step::kReceivedFilled, shared);
          break;
        case Step::kSent:
          got = session.Sent(std::stoul(step.bytes), shared);
          break;
        case Step::kSentAll:
          // Answers queued during a send are not in Unsent() yet: they move there once this count
          // is taken, which is why that case needs two such steps.
          got = session.Sent(session.Unsent().size(), shared);
          break;
        case Step::kPeerClosed:
          got = session.PeerClosed(shared);
          break;
        case Step::kFailed:
          // Closing keeps the answers until Release, so the failure case expects unsent bytes in a
          // closed session.
          got = session.Failed(shared);
          break;
      }
      // Compares all three flags, so an action too many fails the step too.
      EXPECT_EQ(got, step.want);
      if (step.unsent < 0) {
        EXPECT_GT(session.Unsent().size(), 0U);
      } else {
        EXPECT_EQ(session.Unsent().size(), static_cast<std::size_t>(step.unsent));
      }
      EXPECT_EQ(session.WantsBytes(), step.wantsBytes);
      // This holds only while a closing step is the last of its case, as a later one would find
      // the session still closed.
      EXPECT_EQ(session.Closed(), step.want.close);
    }
  }
}

TEST(SessionTest, UnsentBytesStayPutWhileMoreAnswersAreMade) {
  SessionShared shared;
  Session session;
  ASSERT_EQ(session.Received(kGet, false, shared), kSend);
  // A send that the kernel carries out later points at these bytes.
  const std::string_view unsent = session.Unsent();
  // A copy, because the view would show any change made to the bytes in place.
  const std::string before(unsent);
  // The first answer is never sent, so these go to the second buffer, which may grow and move
  // without touching the first.
  for (int i = 0; i < 100; ++i) session.Received(kGet, false, shared);
  EXPECT_EQ(session.Unsent().data(), unsent.data());
  EXPECT_EQ(std::string(session.Unsent()), before);
}

TEST(SessionTest, AHeadThatWouldTakeTheBackEndOverItsBudgetIsRefusedWith431) {
  // The fills below come to 10 + 30 = 40 KiB against this 32 KiB, though neither passes it alone.
  SessionShared shared(std::make_shared<MemoryBudget>(32 * 1024));
  // Ends inside a header value, so the head stays unfinished and its session has to hold it.
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Fill: ";
  Session small;
  EXPECT_EQ(small.Received(start + std::string(std::size_t{10} * 1024, 'f'), false, shared),
            kNothing);
  Session large;
  // No answer waits in this session, so it can still be refused with a response; otherwise it
  // would be closed at once.
  EXPECT_EQ(large.Received(start + std::string(std::size_t{30} * 1024, 'f'), false, shared), kSend);
  EXPECT_TRUE(std::string(large.Unsent()).starts_with("HTTP/1.1 431 "));
  EXPECT_FALSE(large.WantsBytes());
  // What holds little is still served.
  EXPECT_EQ(small.Received("\r\n\r\n", false, shared), kSend);
  EXPECT_TRUE(std::string(small.Unsent()).starts_with("HTTP/1.1 200 "));
}

}  // namespace
}  // namespace appkit
