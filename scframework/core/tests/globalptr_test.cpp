#include "scframework/core/globalptr.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using scframework::core::GlobalPtr;

struct Probe;
GlobalPtr<Probe> g_probe;

struct Probe {
  bool* sawNull;
  explicit Probe(bool* flag) : sawNull(flag) {}
  // A destructor that uses the global while its object goes away finds it null.
  ~Probe() { *sawNull = g_probe.get() == nullptr; }
};

TEST(GlobalPtr, ReadsNullWhileItsObjectIsDestroyed) {
  bool first = false, second = false;
  g_probe.reset(new Probe(&first));
  EXPECT_NE(g_probe.get(), nullptr);
  g_probe.reset(new Probe(&second));  // replacing deletes the old object
  EXPECT_TRUE(first);
  g_probe.reset();
  EXPECT_TRUE(second);
  EXPECT_EQ(g_probe.get(), nullptr);
}

TEST(GlobalPtr, ReleaseHandsTheObjectOverUndeleted) {
  bool deleted = false;
  Probe* probe = new Probe(&deleted);
  g_probe.reset(probe);
  std::unique_ptr<Probe> released(g_probe.release());
  EXPECT_EQ(released.get(), probe);
  EXPECT_EQ(g_probe.get(), nullptr);
  g_probe.reset();  // nothing left to delete
  EXPECT_FALSE(deleted);
  released.reset();
  EXPECT_TRUE(deleted);
}

}  // namespace
