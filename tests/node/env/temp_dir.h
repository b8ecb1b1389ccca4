// A temporary folder per test, removed with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../../support/test_sys.h"

// Subclasses call SetUp first and TearDown last, so their own files live inside dir for the whole
// test.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = zeph_test::make_temp_dir("zeph_env_test.");
        ASSERT_FALSE(dir.empty());
    }
    // An ASSERT here fails the test when the tree cannot be removed.
    void TearDown() override { ASSERT_TRUE(zeph_test::remove_tree(dir)); }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    // Binary mode with trunc writes the bytes exactly, CRs included, over any earlier content.
    static void write_file(const std::string &p, const std::string &bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    static std::string read_file(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir;
};
