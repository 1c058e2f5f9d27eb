// Copying between open files by every road a host may leave (the kernel's
// copy, sendfile, read and write, also when a call is refused part way),
// and the faults that must come out the same on each: a full disk at
// several points, a failing read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "tests/support/copy_roads.h"
#include "tests/support/seams.h"
#include "tests/support/support.h"

namespace {

constexpr std::size_t kPiece = 65280;  // the copy buffer's size
constexpr std::size_t kSize = 147794;  // pieces of 65,280, 65,280 and 17,234
// Where the bytes start in the source: at a page boundary, as in the new
// file, and elsewhere.
constexpr off_t kStarts[] = {4096, 301};

std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  uint32_t x = 7;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

struct Outcome {
  std::vector<long> counts;        // of each call, in pieces of kPiece
  std::vector<DosCopyRoad> roads;  // the road after each call
  int err = 0;                     // errno after the last call
};

// Copies the source in pieces as the extraction does, until a call gives
// less than it was asked for.
Outcome CopyInPieces(int in, int out, DosCopyState* state) {
  Outcome o;
  for (std::size_t done = 0;;) {
    std::size_t want = kSize - done < kPiece ? kSize - done : kPiece;
    errno = 0;
    long got = DosCopy(in, out, want == 0 ? kPiece : want, state);
    o.counts.push_back(got);
    o.roads.push_back(state->road);
    o.err = errno;
    if (got <= 0 || std::size_t(got) < want) return o;
    done += std::size_t(got);
  }
}

// The roads, each from every start: at a page boundary both as the host
// chooses the first road for the file system the test runs on and from
// copy_file_range (as one that shares blocks chooses it), and elsewhere.
struct RoadFrom {
  CopyRoadCase road;
  off_t start;
  DosCopyRoad first;  // Kernel: as the host chooses
  std::string name;
};
std::vector<RoadFrom> Roads() {
  std::vector<CopyRoadCase> roads = CopyRoads(kPiece);
  // The pipe refused on its way out, after it took bytes from the source
  // (descriptor 4 is the file copied into): those go by hand.
  roads.push_back({"splice refused into the file",
                   {{SYS_splice, EINVAL, {{2, SyscallArgTest::Equal, 4}}}},
                   DosCopyRoad::CopyRange,
                   DosCopyRoad::SendFile});
  std::vector<RoadFrom> all;
  for (const CopyRoadCase& road : roads) {
    for (off_t start : kStarts) {
      bool aligned = start % 4096 == 0;
      all.push_back({road, start, DosCopyRoad::Kernel,
                     std::string(road.name) + (aligned ? ", at a page boundary" : ", off a page boundary")});
      if (aligned) {
        all.push_back({road, start, DosCopyRoad::CopyRange,
                       std::string(road.name) + ", at a page boundary, from copy_file_range"});
      }
    }
  }
  return all;
}

class DosCopyRoads : public ::testing::Test {
 protected:
  // In a child with the road's filter and the further rules: the source
  // opened at its bytes, a new file to copy into (descriptor 4), a fresh
  // state.
  // readFault: 0 none, else as ReadFaultOf's `below` plus one (1: every
  // read fails).
  int InChild(const RoadFrom& road, const std::function<void(int, int, DosCopyState*)>& body,
              uint32_t readFault = 0) {
    drive.WriteFile("IN", std::string(std::size_t(road.start), 'M') + Pattern(kSize));
    unlink(drive.Host("OUT").c_str());
    return RunInChild([&] {
      for (int fd = 3; fd <= 4; ++fd) close(fd);
      int in = open(drive.Host("IN").c_str(), O_RDONLY | O_CLOEXEC);
      int out = open(drive.Host("OUT").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_EQ(in, 3);
      ASSERT_EQ(out, 4);
      ASSERT_EQ(lseek(in, road.start, SEEK_SET), road.start);
      std::vector<SyscallRule> rules = road.road.rules;
      if (readFault > 0) {
        for (const SyscallRule& r : ReadFaultOf(in, readFault - 1)) rules.push_back(r);
      }
      ASSERT_TRUE(InstallSyscallFilter(rules)) << "the filter does not hold";
      static char buffer[kPiece];
      // The road the host takes first for these files (a copy of nothing
      // only chooses it), and so the one the copy ends on.
      DosCopyState state{DosCopyRoad::Kernel, buffer, sizeof buffer};
      ASSERT_EQ(DosCopy(in, out, 0, &state), 0);
      DosCopyRoad first = road.first == DosCopyRoad::Kernel ? state.road : road.first;
      ASSERT_TRUE(first == DosCopyRoad::CopyRange || first == DosCopyRoad::Splice);
      last = first == DosCopyRoad::CopyRange ? road.road.lastAligned : road.road.lastMisaligned;
      state.road = road.first;
      body(in, out, &state);
    });
  }
  TempDrive drive;
  DosCopyRoad last = DosCopyRoad::Kernel;  // in the child: the road the copy ends on
};

TEST_F(DosCopyRoads, EveryRoadCopiesTheBytesAndEndsWhereTheSourceDoes) {
  for (const RoadFrom& road : Roads()) {
    SCOPED_TRACE(road.name);
    int status = InChild(road, [&](int in, int out, DosCopyState* state) {
      Outcome o = CopyInPieces(in, out, state);
      // The last piece, then nothing more: the source has ended (told by
      // a read, on every road).
      EXPECT_EQ(o.counts, (std::vector<long>{65280, 65280, 17234, 0}));
      ASSERT_EQ(o.roads.size(), 4u);
      EXPECT_EQ(o.roads[2], last);
      EXPECT_EQ(o.roads[3], DosCopyRoad::ReadWrite);
      // Asked for more than is left: what there is.
      const off_t near = road.start + off_t(kSize) - 10;
      ASSERT_EQ(lseek(in, near, SEEK_SET), near);
      EXPECT_EQ(DosCopy(in, out, 100, state), 10);
    });
    EXPECT_EQ(status, 0);
    std::string bytes = Pattern(kSize);
    EXPECT_EQ(drive.ReadFile("OUT"), bytes + bytes.substr(kSize - 10));
  }
}

#if TESSALY_TEST_SEAMS  // the write-limit seam
TEST_F(DosCopyRoads, AFullDiskStopsTheCopyWhereItFills) {
  const struct {
    int64_t room;
    std::vector<long> counts;
  } cases[] = {
      {0, {-1}},
      {65279, {-1}},
      {65280, {65280, -1}},
      {147793, {65280, 65280, -1}},
  };
  for (const RoadFrom& road : Roads()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(road.name + ", room " + std::to_string(c.room));
      int status = InChild(road, [&](int in, int out, DosCopyState* state) {
        DosFaultWriteLimit(c.room);
        Outcome o = CopyInPieces(in, out, state);
        DosFaultWriteLimit(-1);
        EXPECT_EQ(o.counts, c.counts);
        EXPECT_EQ(o.err, ENOSPC);
      });
      EXPECT_EQ(status, 0);
      EXPECT_EQ(drive.ReadFile("OUT"), Pattern(kSize).substr(0, std::size_t(c.room)));
    }
  }
}
#endif  // TESSALY_TEST_SEAMS

TEST_F(DosCopyRoads, AFailingReadIsAFaultOnEveryRoad) {
  const struct {
    const char* where;
    uint32_t readFault;
    std::vector<long> counts;
    std::size_t copied;
  } cases[] = {
      {"every read", 1, {-1}, 0},
      {"the last piece", kPiece + 1, {65280, 65280, -1}, 2 * kPiece},
  };
  for (const RoadFrom& road : Roads()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(road.name + ", " + c.where);
      int status = InChild(
          road,
          [&](int in, int out, DosCopyState* state) {
            Outcome o = CopyInPieces(in, out, state);
            EXPECT_EQ(o.counts, c.counts);
            EXPECT_EQ(o.err, EIO);
          },
          c.readFault);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(drive.ReadFile("OUT"), Pattern(kSize).substr(0, c.copied));
    }
  }
}

}  // namespace
