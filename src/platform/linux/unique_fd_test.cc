#include "platform/linux/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace pathgauge {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhereverItMoved) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  const int n = fds[0];
  {
    UniqueFd a(n);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());  // NOLINT: the moved-from owner holds nothing
    EXPECT_EQ(b.get(), n);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(IsOpen(n));  // no move closed it
    EXPECT_EQ(c.get(), n);
  }
  EXPECT_FALSE(IsOpen(n));  // the last owner did
}

TEST(UniqueFd, AssigningClosesWhatWasHeld) {
  int a[2], b[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  close(a[1]);
  close(b[1]);
  UniqueFd held(a[0]);
  held = UniqueFd(b[0]);
  EXPECT_FALSE(IsOpen(a[0]));
  EXPECT_TRUE(IsOpen(b[0]));
}

}  // namespace
}  // namespace pathgauge
