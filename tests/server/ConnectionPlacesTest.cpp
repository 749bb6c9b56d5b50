// Which place goes to a newcomer when the places are all taken: an idle one of the address
// holding the most, and only when that address holds more than the newcomer's would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "server/ConnectionPlaces.h"

namespace {

struct Held {
  const char* address;
  bool idle;
};

struct RoomCase {
  const char* name;
  std::vector<Held> held;  // in the order they came, and went idle
  const char* newcomer;
  int takenBack;  // the index of the place taken back, -1 for none
};

const RoomCase kRoomCases[] = {
    {"OneAddressHoldingAllGivesUpItsLongestIdle",
     {{"10.0.0.1", true}, {"10.0.0.1", true}, {"10.0.0.1", true}},
     "10.0.0.2",
     0},
    {"NewcomerOfTheSameAddressIsRefused",
     {{"127.0.0.1", true}, {"127.0.0.1", true}},
     "127.0.0.1",
     -1},
    {"BusyPlacesAreKept",
     {{"10.0.0.1", false}, {"10.0.0.1", true}, {"10.0.0.1", false}},
     "10.0.0.2",
     1},
    {"NothingIdleNothingTaken", {{"10.0.0.1", false}, {"10.0.0.1", false}}, "10.0.0.2", -1},
    {"TheAddressHoldingTheMostGives",
     {{"10.0.0.3", true},
      {"10.0.0.1", true},
      {"10.0.0.1", true},
      {"10.0.0.3", false},
      {"10.0.0.1", true}},
     "10.0.0.2",
     1},
    {"NotWhenTheNewcomersAddressWouldHoldAsMany",
     {{"10.0.0.1", true}, {"10.0.0.1", true}, {"10.0.0.2", true}},
     "10.0.0.2",
     -1},
    {"OneEachStaysAsItIs", {{"10.0.0.1", true}, {"10.0.0.3", true}}, "10.0.0.2", -1},
    {"TwoAgainstNoneGives", {{"10.0.0.1", true}, {"10.0.0.1", true}}, "10.0.0.2", 0},
};

class ConnectionPlacesTest : public ::testing::TestWithParam<RoomCase> {
 protected:
  ~ConnectionPlacesTest() override {
    places.clear();
    for (int fd : fds) ::close(fd);
  }

  // A place on one end of a fresh socket pair, whose other end is kept open.
  void enter(const Held& held) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    fds.push_back(pair[0]);
    fds.push_back(pair[1]);
    ASSERT_EQ(::fcntl(pair[0], F_SETFL, O_NONBLOCK), 0);
    places.push_back(table.enter(held.address, pair[0]));
    if (held.idle) places.back()->idle();
  }
  // Whether the receiving side of place `i`'s descriptor was shut down.
  bool shutDown(size_t i) const {
    char byte;
    return ::read(fds[2 * i], &byte, 1) == 0;
  }

  ConnectionPlaces table;
  std::vector<int> fds;
  std::vector<std::unique_ptr<ConnectionPlaces::Place>> places;
};

TEST_P(ConnectionPlacesTest, MakeRoomTakesBackTheRightPlace) {
  const RoomCase& c = GetParam();
  for (const Held& held : c.held) enter(held);
  EXPECT_EQ(table.makeRoom(c.newcomer), c.takenBack >= 0);
  for (size_t i = 0; i < places.size(); ++i) {
    SCOPED_TRACE(i);
    const bool taken = static_cast<int>(i) == c.takenBack;
    EXPECT_EQ(shutDown(i), taken);
    // Its command line, had one come, is not served.
    EXPECT_EQ(places[i]->busy(), !taken);
  }
  if (c.takenBack >= 0) {
    int sameAddress = 0;
    for (const Held& held : c.held) {
      sameAddress += std::string(held.address) == c.held[c.takenBack].address ? 1 : 0;
    }
    EXPECT_EQ(places[static_cast<size_t>(c.takenBack)]->held(), sameAddress);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionPlacesTest, ::testing::ValuesIn(kRoomCases),
                         [](const ::testing::TestParamInfo<RoomCase>& info) {
                           return std::string(info.param.name);
                         });

// A place taken back counts no more: the next newcomer takes another of that address, and a
// place that has left counts no more at all.
TEST(ConnectionPlacesRoomTest, PlacesTakenBackOrGoneNoLongerCount) {
  int pair[2][2];
  ConnectionPlaces table;
  std::vector<std::unique_ptr<ConnectionPlaces::Place>> places;
  for (auto& p : pair) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
    places.push_back(table.enter("10.0.0.1", p[0]));
    places.back()->idle();
  }
  // Two against one newcomer: one goes. Then one (on its way out) against the next: none.
  EXPECT_TRUE(table.makeRoom("10.0.0.2"));
  EXPECT_FALSE(table.makeRoom("10.0.0.3"));
  // Gone for good: the last idle one is alone and stays.
  places[0].reset();
  EXPECT_FALSE(table.makeRoom("10.0.0.2"));
  EXPECT_TRUE(places[1]->busy());
  places.clear();
  for (auto& p : pair) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

}  // namespace
