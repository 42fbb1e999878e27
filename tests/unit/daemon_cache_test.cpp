// The shared vocabulary and environment cache stores.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "KXL/KXLCache/KXLSharedCache.h"
#include "KXLConnection/KXLAccessProvider.h"
#include "Vocabulary.h"
#include "utils/FSUtils.h"

namespace {

// Every test works in a temporary directory of its own. The caches opened by initVocCache() and
// initEnvCache() stay reachable through vocCache() and envCache() after the call, so TearDown ends
// both; otherwise one test's store would still be open in the next.
class SharedCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/shared_cache_test.XXXXXX";
        // mkdtemp() replaces the X's in place, so the pattern has to be a writable array and not a
        // pointer to a literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        KXL::finiVocCache();
        KXL::finiEnvCache();
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    std::string m_dir;
};

TEST_F(SharedCacheTest, CreateMakesDirectoryAndStore) {
    const std::string path = m_dir + "/ipc/deeper/svc.voc.cache";
    ASSERT_EQ(KXL::initVocCache(path, true), 0);
    ASSERT_TRUE(KXL::vocCache());
    EXPECT_EQ(KXL::vocCache()->path(), path);
    struct stat st;
    ASSERT_EQ(stat((m_dir + "/ipc/deeper").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    std::string content;
    ASSERT_EQ(ZUL::FSUtils::loadFile(path, content), 0);
    // A new store holds its header line and nothing else.
    EXPECT_EQ(content, "qorhb-cache 1 vocabulary\n");
}

TEST_F(SharedCacheTest, OpenWithoutCreateNeedsTheFile) {
    const std::string path = m_dir + "/svc.env.cache";
    // A failed open leaves no cache behind either, as the next line checks.
    EXPECT_EQ(KXL::initEnvCache(path, false), KXL::KXL_CACHE_NO_FILE);
    EXPECT_FALSE(KXL::envCache());
    ASSERT_EQ(KXL::initEnvCache(path, true), 0);
    KXL::finiEnvCache();
    EXPECT_FALSE(KXL::envCache());
    ASSERT_EQ(KXL::initEnvCache(path, false), 0);
    ASSERT_TRUE(KXL::envCache());
    EXPECT_FALSE(KXL::envCache()->getEnvList());
}

TEST_F(SharedCacheTest, ReopeningKeepsTheStore) {
    const std::string path = m_dir + "/svc.voc.cache";
    ASSERT_EQ(KXL::initVocCache(path, true), 0);
    // No finiVocCache() comes in between, so this opens a store that is already open; the header
    // must still be there exactly once.
    ASSERT_EQ(KXL::initVocCache(path, true), 0);
    std::string content;
    ASSERT_EQ(ZUL::FSUtils::loadFile(path, content), 0);
    EXPECT_EQ(content, "qorhb-cache 1 vocabulary\n");
}

TEST_F(SharedCacheTest, ForeignFileIsRefusedNotOverwritten) {
    const std::string path = m_dir + "/svc.voc.cache";
    std::ofstream(path) << "something else entirely";
    // The create flag covers a missing file only; existing content of another format is an error
    // even with it set.
    EXPECT_EQ(KXL::initVocCache(path, true), KXL::KXL_CACHE_BAD_FORMAT);
    EXPECT_FALSE(KXL::vocCache());
    // A store of the other kind is foreign too.
    const std::string env = m_dir + "/svc.env.cache";
    ASSERT_EQ(KXL::initEnvCache(env, true), 0);
    EXPECT_EQ(KXL::initVocCache(env, false), KXL::KXL_CACHE_BAD_FORMAT);
    std::string content;
    ASSERT_EQ(ZUL::FSUtils::loadFile(path, content), 0);
    EXPECT_EQ(content, "something else entirely");
}

TEST_F(SharedCacheTest, DirectoryBlockedByFileFails) {
    // A regular file now has the name that the cache path needs for a directory.
    std::ofstream(m_dir + "/ipc").close();
    EXPECT_EQ(KXL::initVocCache(m_dir + "/ipc/svc.voc.cache", true), KXL::KXL_CACHE_NO_DIRECTORY);
}

TEST_F(SharedCacheTest, VocabularyLookupsFindNothingYet) {
    ASSERT_EQ(KXL::initVocCache(m_dir + "/svc.voc.cache", true), 0);
    // The access pointer is null, so the lookups have only the empty store to draw on.
    KXCPVocabularyCache cache(boost::intrusive_ptr<KXL::KXLAccessPrototype>(), KXL::vocCache());
    EXPECT_TRUE(cache.envVocabularies(KXL::KXLEID::EID_INVALID).empty());
    EXPECT_TRUE(cache.envVocabularies(KXL::KXLEID(1, 2)).empty());
}

}  // namespace
