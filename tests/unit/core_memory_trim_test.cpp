// The trimmer after large calls: notes while a trim is pending share its one waiting task, and a
// note after the trim starts a new one.
#include <gtest/gtest.h>

#include <vector>

#include "shell/core/memory_trim.hpp"

using corvanta::memory::Trimmer;
using namespace std::chrono_literals;

TEST(MemoryTrim, NotesWhileATrimIsPendingShareItsTask) {
    std::vector<Trimmer::Task> spawned;
    int trims = 0;
    Trimmer trimmer(0ms, [&trims] { ++trims; }, [&spawned](Trimmer::Task task) { spawned.push_back(std::move(task)); });

    trimmer.note_freed();
    trimmer.note_freed();
    trimmer.note_freed();
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(trims, 0);

    spawned[0]();  // the delay has passed: it trims once
    EXPECT_EQ(trims, 1);

    trimmer.note_freed();
    ASSERT_EQ(spawned.size(), 2u);
    spawned[1]();
    EXPECT_EQ(trims, 2);
}
