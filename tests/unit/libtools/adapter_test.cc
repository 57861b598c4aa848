// The child-process runner's outcomes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "adapter_retry.h"
#include "child_spawn.h"

namespace {

class ChildSpawn : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/adapter-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    std::string script(const std::string &body) {
        std::string path = dir_ + "/s" + std::to_string(n_++) + ".sh";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string slurp(const std::string &path) {
        std::ostringstream s;
        s << std::ifstream(path).rdbuf();
        return s.str();
    }
    int run(const std::string &exe, child_slot *slot = nullptr) {
        std::vector<char *> argv = {const_cast<char *>(exe.c_str()), nullptr};
        return child_spawn_wait(exe.c_str(), slot, argv.data(), nullptr, (dir_ + "/out").c_str(),
                                (dir_ + "/err").c_str());
    }

    std::string dir_;
    int n_ = 0;
};

TEST_F(ChildSpawn, OutcomesOfTheChild) {
    struct {
        const char *body;
        int want;
    } cases[] = {
        {"exit 0", 0},
        {"exit 7", CHILD_EXIT_FAILED},
        {"kill -TERM $$", CHILD_SIGNALED},
        // Nothing inherited: not even PATH.
        {"[ -z \"$(tr -d '\\000' < /proc/$$/environ)\" ]", 0},
        // stdin is /dev/null: the read finds its end at once.
        {"read x && exit 1; echo out; echo err >&2", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(run(script(c.body)), c.want) << c.body;
    EXPECT_EQ(slurp(dir_ + "/out"), "out\n");
    EXPECT_EQ(slurp(dir_ + "/err"), "err\n");
    EXPECT_EQ(run(dir_ + "/missing"), -ENOENT);
    EXPECT_EQ(run("no-such-ffmpeg-in-path"), -ENOENT);
    child_slot cancelled;  // a stop came first: nothing starts
    child_cancel(&cancelled);
    EXPECT_EQ(run(script("exit 0"), &cancelled), -ECANCELED);
}

extern "C" void on_usr1(int) {}

TEST_F(ChildSpawn, AnInterruptedWaitGoesOnWaiting) {
    struct sigaction sa = {}, old;
    sa.sa_handler = on_usr1;  // no SA_RESTART: the wait sees EINTR
    sigaction(SIGUSR1, &sa, &old);
    pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::thread poke([&] {
        for (int i = 0; i < 20 && !done; i++) {
            usleep(20000);
            pthread_kill(waiter, SIGUSR1);
        }
    });
    std::string marker = dir_ + "/finished";
    child_slot slot;
    EXPECT_EQ(run(script("sleep 0.5; touch " + marker), &slot), 0);
    done = true;
    poke.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);  // the child ran to its end
}

}  // namespace

namespace {

mivra_lib_item lib_item(const std::string &path, int64_t size, int64_t mtime) {
    mivra_lib_item it;
    it.path = path;
    it.st_size = size;
    it.st_mtime_ = mtime;
    return it;
}

TEST(AdapterFailures, BackOffGrowsToAnHourAndTheMemoryStaysBounded) {
    using std::chrono::seconds;
    adapter_failures f(3);
    auto t = adapter_failures::clock::time_point{};
    // The same item failing again and again, each time changed since: 10 s doubling, then an hour.
    std::vector<int> backoffs;
    for (int i = 0; i < 14; i++) backoffs.push_back(f.failed(lib_item("a", i, 0), t));
    EXPECT_EQ(backoffs, (std::vector<int>{10, 20, 40, 80, 160, 320, 640, 1280, 2560, 3600, 3600,
                                          3600, 3600, 3600}));
    // Changed within its back-off: refused, then handed back once when it is over.
    EXPECT_EQ(f.check(lib_item("a", 99, 0), t + seconds(3599), "t"), ADAPTER_RETRY_WAIT);
    EXPECT_TRUE(f.due(t + seconds(3599), 10).empty());
    EXPECT_EQ(f.due(t + seconds(3600), 10), std::vector<std::string>{"a"});
    EXPECT_TRUE(f.due(t + seconds(3600), 10).empty());
    // Unchanged, not even after the back-off; another mtime is a change.
    EXPECT_EQ(f.check(lib_item("a", 13, 0), t + seconds(99999), "t"), ADAPTER_RETRY_UNCHANGED);
    EXPECT_EQ(f.check(lib_item("a", 13, 1), t + seconds(99999), "t"), ADAPTER_RETRY_GO);
    // Past the bound the item that failed longest ago is forgotten.
    for (const char *p : {"b", "c", "d"}) f.failed(lib_item(p, 1, 1), t);
    EXPECT_EQ(f.size(), 3u);
    EXPECT_EQ(f.check(lib_item("a", 13, 0), t, "t"), ADAPTER_RETRY_GO);
    EXPECT_EQ(f.check(lib_item("b", 1, 1), t, "t"), ADAPTER_RETRY_UNCHANGED);
    f.forget("b");
    EXPECT_EQ(f.check(lib_item("b", 1, 1), t, "t"), ADAPTER_RETRY_GO);
}

}  // namespace
