// The store's key index: it answers as a map of the keys put and not yet
// removed (also after removals in the middle of probe runs), a removal of a
// key that names another entry changes nothing, and a key that does not fit
// (too long, or the index too full) leaves it incomplete; a read without
// the lock vouches for its answer only outside a writer's section, and a
// killed writer's open section is closed by marking the index stale.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "transform/XDocIndex.h"

namespace {

const void* entry_of(int n) {
    return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(0x1000 + 16 * n));
}

TEST(XDocIndex, AnswersAsAMapThroughPutsAndRemovals) {
    auto data = std::make_unique<xdoc::KeyIndexData>();
    xdoc::KeyIndex index(data.get());
    EXPECT_FALSE(index.mirrors(1));
    index.reset(1);
    EXPECT_TRUE(index.mirrors(1));
    EXPECT_FALSE(index.mirrors(0));
    std::map<std::string, const void*> model;
    std::mt19937 random(7);
    for (int step = 0; step < 20000; ++step) {
        // Few keys for many steps: long probe runs, removed in their middle.
        const std::string key = "xsl:/srv/" + std::to_string(random() % 1200);
        if (random() % 3 != 0) {
            index.put(key.c_str(), entry_of(step));
            model[key] = entry_of(step);
        } else if (model.count(key) != 0) {
            index.remove(key.c_str(), entry_of(-1));  // names another entry: kept
            index.remove(key.c_str(), model[key]);
            model.erase(key);
        }
        if (step % 1000 == 0) {
            for (int k = 0; k < 1200; ++k) {
                const std::string name = "xsl:/srv/" + std::to_string(k);
                const auto it = model.find(name);
                ASSERT_EQ(index.find(name.c_str()), it != model.end() ? it->second : nullptr)
                    << name << " at step " << step;
            }
        }
    }
    EXPECT_TRUE(index.complete());
    index.reset(2);
    EXPECT_EQ(index.find("xsl:/srv/1"), nullptr);
    EXPECT_TRUE(index.complete());
}

TEST(XDocIndex, KeysThatDoNotFitLeaveItIncomplete) {
    auto data = std::make_unique<xdoc::KeyIndexData>();
    xdoc::KeyIndex index(data.get());
    index.reset(1);
    const std::string longest(xdoc::kIndexKey - 1, 'a');
    index.put(longest.c_str(), entry_of(1));
    EXPECT_EQ(index.find(longest.c_str()), entry_of(1));
    EXPECT_TRUE(index.complete());
    const std::string tooLong(xdoc::kIndexKey, 'a');
    index.put(tooLong.c_str(), entry_of(2));
    EXPECT_EQ(index.find(tooLong.c_str()), nullptr);
    EXPECT_FALSE(index.complete());

    index.reset(2);
    int filed = 0;
    for (unsigned n = 0; n < xdoc::kIndexSlots && index.complete(); ++n) {
        index.put(("k" + std::to_string(n)).c_str(), entry_of(static_cast<int>(n)));
        filed += index.complete() ? 1 : 0;
    }
    EXPECT_FALSE(index.complete());
    EXPECT_EQ(filed, static_cast<int>(xdoc::kIndexSlots / 4 * 3));
    for (int n = 0; n < filed; ++n)
        ASSERT_EQ(index.find(("k" + std::to_string(n)).c_str()), entry_of(n));
}

TEST(XDocIndex, AReadInsideAWritersSectionIsNotVouchedFor) {
    auto data = std::make_unique<xdoc::KeyIndexData>();
    xdoc::KeyIndex index(data.get());
    index.reset(3);
    index.put("xsl:/srv/a", entry_of(1));
    xdoc::IndexAnswer answer = index.read("xsl:/srv/a");
    EXPECT_TRUE(answer.consistent);
    EXPECT_EQ(answer.serial, 3u);
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.entry, entry_of(1));
    EXPECT_EQ(data->sequence % 2, 0u);

    ++data->sequence;  // a writer was killed inside its section
    EXPECT_FALSE(index.read("xsl:/srv/a").consistent);
    index.invalidate();  // the reference-count lock's recovery
    answer = index.read("xsl:/srv/a");
    EXPECT_TRUE(answer.consistent);
    EXPECT_EQ(answer.serial, 0u);  // mirrors no table: built anew before use
    EXPECT_FALSE(index.mirrors(3));
}

}  // namespace
