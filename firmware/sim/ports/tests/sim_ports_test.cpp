// The ports directory, the published links and their locks.
#include "sim_ports.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

std::string freshDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/sim-ports-test-XXXXXX";
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string targetOf(const std::string& link) {
  char buffer[256] = {};
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

class SimPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = freshDir();
    ASSERT_FALSE(runtime.empty());
    dir = sim_ports::directoryFor(runtime);
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + runtime + "'").c_str()), 0); }

  // A run that publishes `name` and dies without withdrawing it, as a killed simulator does.
  void killedRun(const std::string& name) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto* p = new sim_ports::Publication;  // never destroyed
      std::string error;
      ::_exit(p->publish(name, "/dev/zero", error, dir) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string runtime;
  std::string dir;
};

TEST(Directory, FromTheRuntimeDirectoryOrTheUsersTmpFallback) {
  const std::string fallback = "/tmp/acfront-" + std::to_string(::getuid()) + "/ports";
  EXPECT_EQ(sim_ports::directoryFor("/run/user/7"), "/run/user/7/acfront/ports");
  EXPECT_EQ(sim_ports::directoryFor(""), fallback);
  EXPECT_EQ(sim_ports::directoryFor("relative/dir"), fallback);  // not absolute: unset

  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string keep = saved != nullptr ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  EXPECT_EQ(sim_ports::directory(), "/run/user/7/acfront/ports");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(sim_ports::directory(), fallback);
  if (saved != nullptr) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

TEST(Names, WhatCanBePublished) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"bench", true},          {"demo-meter", true},       {std::string(64, 'm'), true},
      {"Z\xC3\xA4hler", true},  {"with space", true},       {"", false},
      {std::string(65, 'm'), false}, {".hidden", false},    {"a/b", false},
      {"line\nbreak", false},   {"tab\t", false},           {"del\x7F", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sim_ports::nameProblem(c.name).empty(), c.ok) << c.name << ": " << sim_ports::nameProblem(c.name);
  }
}

TEST_F(SimPorts, PublishedListedResolvedAndWithdrawn) {
  {
    sim_ports::Publication p;
    std::string error;
    ASSERT_TRUE(p.publish("bench", "/dev/null", error, dir)) << error;
    EXPECT_EQ(p.link(), dir + "/bench");
    EXPECT_EQ(targetOf(p.link()), "/dev/null");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const std::vector<sim_ports::Meter> meters = sim_ports::published(dir);
    ASSERT_EQ(meters.size(), 1u);
    EXPECT_EQ(meters[0].name, "bench");
    EXPECT_EQ(meters[0].link, dir + "/bench");
    EXPECT_EQ(meters[0].device, "/dev/null");
    const sim_ports::Lookup l = sim_ports::resolve("bench", dir);
    EXPECT_EQ(l.state, sim_ports::State::Live);
    EXPECT_EQ(l.meter.device, "/dev/null");
    EXPECT_TRUE(l.reason.empty());
    EXPECT_FALSE(sim_ports::simulatorEnded(p.link()));

    // Published again under its name, only the link moves.
    ASSERT_TRUE(p.publish("bench", "/dev/zero", error, dir)) << error;
    EXPECT_EQ(targetOf(p.link()), "/dev/zero");
    sim_ports::Publication other;
    EXPECT_FALSE(other.publish("bench", "/dev/null", error, dir));
  }
  EXPECT_FALSE(exists(dir + "/bench"));
  EXPECT_FALSE(exists(dir + "/.bench.lock"));
  const sim_ports::Lookup gone = sim_ports::resolve("bench", dir);
  EXPECT_EQ(gone.state, sim_ports::State::NotPublished);
  EXPECT_NE(gone.reason.find("\"bench\""), std::string::npos) << gone.reason;
  EXPECT_TRUE(sim_ports::published(dir).empty());
}

TEST_F(SimPorts, AHeldNameIsRefused) {
  sim_ports::Publication first, second;
  std::string error;
  ASSERT_TRUE(first.publish("twice", "/dev/null", error, dir)) << error;
  EXPECT_FALSE(second.publish("twice", "/dev/zero", error, dir));
  EXPECT_NE(error.find("\"twice\" is in use"), std::string::npos) << error;
  EXPECT_EQ(targetOf(first.link()), "/dev/null");  // untouched
  EXPECT_FALSE(second.publish("a/b", "/dev/zero", error, dir));
  EXPECT_NE(error.find("'/'"), std::string::npos) << error;
}

TEST_F(SimPorts, AKilledRunsLinkIsEndedAndTakenOver) {
  killedRun("again");
  const std::string link = dir + "/again";
  ASSERT_TRUE(exists(link));  // left behind
  EXPECT_TRUE(sim_ports::simulatorEnded(link));
  EXPECT_TRUE(sim_ports::published(dir).empty());
  const sim_ports::Lookup ended = sim_ports::resolve("again", dir);
  EXPECT_EQ(ended.state, sim_ports::State::Ended);
  EXPECT_NE(ended.reason.find("has ended"), std::string::npos) << ended.reason;

  sim_ports::Publication p;
  std::string error;
  ASSERT_TRUE(p.publish("again", "/dev/null", error, dir)) << error;
  EXPECT_EQ(targetOf(link), "/dev/null");
  EXPECT_EQ(sim_ports::resolve("again", dir).state, sim_ports::State::Live);
}

TEST_F(SimPorts, LinksWithoutALockAndOtherEntries) {
  sim_ports::Publication live;
  std::string error;
  ASSERT_TRUE(live.publish("live", "/dev/null", error, dir)) << error;
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/plain").c_str()), 0);                  // taken at its word
  ASSERT_EQ(::symlink("/nonexistent/pts/9", (dir + "/dangling").c_str()), 0);      // leads nowhere
  ASSERT_EQ(::symlink("../../relative", (dir + "/relative").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0700), 0);                          // not a link
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/.hidden").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/line\nbreak").c_str()), 0);

  std::vector<std::string> names;
  for (const sim_ports::Meter& m : sim_ports::published(dir)) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"live", "plain"}));

  const sim_ports::Lookup dangling = sim_ports::resolve("dangling", dir);
  EXPECT_EQ(dangling.state, sim_ports::State::Dangling);
  EXPECT_NE(dangling.reason.find("/nonexistent/pts/9"), std::string::npos) << dangling.reason;
  EXPECT_EQ(sim_ports::resolve("relative", dir).meter.device, dir + "/../../relative");
  EXPECT_EQ(sim_ports::resolve("folder", dir).state, sim_ports::State::NotPublished);
  EXPECT_EQ(sim_ports::resolve(".hidden", dir).state, sim_ports::State::NotPublished);
  EXPECT_FALSE(sim_ports::simulatorEnded(dir + "/plain"));
  EXPECT_FALSE(sim_ports::simulatorEnded("/dev/null"));

  // A file where the link should be is not replaced.
  ASSERT_EQ(::mkdir((dir + "/taken").c_str(), 0700), 0);
  sim_ports::Publication p;
  EXPECT_FALSE(p.publish("taken", "/dev/null", error, dir));
  EXPECT_NE(error.find("not a link"), std::string::npos) << error;
}

TEST_F(SimPorts, ADirectoryOthersCanChangeIsNotTrusted) {
  sim_ports::Publication p;
  std::string error;
  ASSERT_TRUE(p.publish("bench", "/dev/null", error, dir)) << error;
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  EXPECT_TRUE(sim_ports::published(dir).empty());
  const sim_ports::Lookup l = sim_ports::resolve("bench", dir);
  EXPECT_EQ(l.state, sim_ports::State::NotPublished);
  EXPECT_NE(l.reason.find("can be written by other users"), std::string::npos) << l.reason;
  sim_ports::Publication other;
  EXPECT_FALSE(other.publish("other", "/dev/null", error, dir));
  EXPECT_NE(error.find("other users"), std::string::npos) << error;
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

  if (::geteuid() != 0) GTEST_SKIP() << "handing the directory to another user needs root";
  const std::string parent = runtime + "/acfront";
  ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(sim_ports::published(dir).empty());
  EXPECT_NE(sim_ports::resolve("bench", dir).reason.find("belongs to another user"), std::string::npos);
  ASSERT_EQ(::chown(parent.c_str(), 0, 0), 0);
  EXPECT_EQ(sim_ports::published(dir).size(), 1u);
}

}  // namespace
