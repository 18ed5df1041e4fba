// The thread plan: threads for the CPUs, and the CPUs a cgroup's quota
// leaves, read from a scratch directory standing in for /sys/fs/cgroup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plan.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Plan, ThreadsForCpusAndSlots) {
    struct Case {
        int64_t cpus, slots;
        bool sendsQueries;
        int64_t threads;
    };
    for (const Case& c : std::vector<Case>{{15, 100, true, 7},
                                           {15, 100, false, 15},
                                           {15, 3, false, 3},
                                           {1, 10, true, 1},
                                           {2, 10, true, 2},
                                           {3, 10, true, 3},
                                           {4, 10, true, 4},
                                           {6, 10, true, 4},
                                           {8, 10, true, 4},
                                           {10, 10, true, 5},
                                           {200, 1000, false, 64},
                                           {200, 1000, true, 64},
                                           {15, 0, true, 0}})
        EXPECT_EQ(loopThreads(c.cpus, c.slots, c.sendsQueries), c.threads) << c.cpus << " " << c.slots;
}

class CgroupRoot : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/plan-cgroup.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    void write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(root_ + path).parent_path());
        std::ofstream(root_ + path) << text << "\n";
    }
    std::optional<double> quota(const std::string& membership) { return cgroupCpuQuota(membership, root_); }
    std::string root_;
};

TEST_F(CgroupRoot, Version2TakesTheTightestCpuMaxUpTheTree) {
    write("/kubepods/pod1/cpu.max", "max 100000");
    EXPECT_EQ(quota("0::/kubepods/pod1\n"), std::nullopt);
    write("/kubepods/pod1/c1/cpu.max", "200000 100000");
    EXPECT_EQ(quota("0::/kubepods/pod1/c1\n"), 2.0);
    write("/kubepods/cpu.max", "150000 100000");  // an ancestor's is tighter
    EXPECT_EQ(quota("0::/kubepods/pod1/c1\n"), 1.5);
    // Inside a cgroup namespace the process's own cgroup is the root.
    write("/cpu.max", "50000 100000");
    EXPECT_EQ(quota("0::/\n"), 0.5);
}

TEST_F(CgroupRoot, Version1ReadsTheCfsQuotaOfTheCpuHierarchy) {
    const std::string membership = "12:memory:/job\n4:cpu,cpuacct:/job\n1:name=systemd:/job\n";
    write("/cpu/job/cpu.cfs_quota_us", "-1");
    write("/cpu/job/cpu.cfs_period_us", "100000");
    EXPECT_EQ(quota(membership), std::nullopt);
    write("/cpu/job/cpu.cfs_quota_us", "300000");
    EXPECT_EQ(quota(membership), 3.0);
    // Mounted under the joint name, with only the container's own cgroup
    // at the mount's top.
    fs::remove_all(root_ + "/cpu");
    write("/cpu,cpuacct/cpu.cfs_quota_us", "250000");
    write("/cpu,cpuacct/cpu.cfs_period_us", "100000");
    EXPECT_EQ(quota(membership), 2.5);
}

TEST_F(CgroupRoot, NothingReadableIsNoQuota) {
    for (const std::string& membership :
         {std::string(), std::string("garbage"), std::string("0::/none\n"), std::string("3:cpu:/none\n")})
        EXPECT_EQ(quota(membership), std::nullopt) << membership;
    write("/bad/cpu.max", "0 100000");
    EXPECT_EQ(quota("0::/bad\n"), std::nullopt);
    write("/bad/cpu.max", "lots");
    EXPECT_EQ(quota("0::/bad\n"), std::nullopt);
}

TEST(Plan, TheQuotaRoundedUpCapsTheAffinity) {
    EXPECT_EQ(usableCpus(64, std::nullopt), 64);
    EXPECT_EQ(usableCpus(64, 2.0), 2);
    EXPECT_EQ(usableCpus(64, 1.5), 2);
    EXPECT_EQ(usableCpus(64, 0.1), 1);
    EXPECT_EQ(usableCpus(4, 16.0), 4);
    EXPECT_EQ(usableCpus(0, std::nullopt), 1);
    // A pod limited to 2 CPUs on a 64-core node that queries a server.
    EXPECT_EQ(loopThreads(usableCpus(64, 2.0), 1000, true), 2);
    EXPECT_GE(availableCpus(), 1);
}

// What a deployment says of its CPUs beats the quota's guess: a pod that
// requests 2 CPUs with no limit has no quota to read on its 64-core node.
TEST(Plan, TheCpusADeploymentSaysAreTaken) {
    EXPECT_EQ(parseCpuCount("2"), 2);
    EXPECT_EQ(parseCpuCount("4096"), 4096);
    for (const char* wrong : {"", "0", "-1", "1.5", "2 ", "4097", "two", "2m"})
        EXPECT_FALSE(parseCpuCount(wrong)) << wrong;
    EXPECT_EQ(availableCpus(1), 1);
    // Held to the CPUs there are.
    EXPECT_LE(availableCpus(4096), static_cast<int64_t>(std::thread::hardware_concurrency()));
}

}  // namespace
