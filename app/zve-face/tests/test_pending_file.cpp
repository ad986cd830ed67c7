// PendingFile: a video or events file written aside and moved into place
// only when it is finished.
#include <gtest/gtest.h>

#include <string>

#include "host/files.h"
#include "test_util.h"
#include "video/video_common.h"

using zvecli::PendingFile;

namespace {

TEST(PendingFile, TheTemporaryNameKeepsTheExtension) {
  const struct {
    const char* path;
    const char* temporary;
  } cases[] = {
      {"out.mp4", "out.part.mp4"}, {"runs/clip.v2.mkv", "runs/clip.v2.part.mkv"},
      {"events", "events.part"},   {"dir.d/events", "dir.d/events.part"},
      {".hidden", ".hidden.part"}, {"dir/.hidden", "dir/.hidden.part"},
  };
  for (const auto& c : cases) EXPECT_EQ(PendingFile(c.path).temporary(), c.temporary) << c.path;
}

TEST(PendingFile, CommitReplacesTheFileAndAnAbandonedOneLeavesItAlone) {
  TempWorkDir dir(false);
  WriteFile("events.jsonl", "old\n");
  {
    PendingFile abandoned("events.jsonl");
    WriteFile(abandoned.temporary(), "half");
  }  // never committed: the old file stays, the temporary goes
  EXPECT_EQ(ReadFile("events.jsonl"), "old\n");
  EXPECT_FALSE(Exists("events.part.jsonl"));

  {
    PendingFile done("events.jsonl");
    WriteFile(done.temporary(), "new\n");
    done.commit();
  }
  EXPECT_EQ(ReadFile("events.jsonl"), "new\n");
  EXPECT_FALSE(Exists("events.part.jsonl"));

  // Nothing was written: commit fails and names the file; the old one stays.
  PendingFile never("events.jsonl");
  try {
    never.commit();
    ADD_FAILURE() << "commit without a temporary file";
  } catch (const zvehost::HostError& e) {
    EXPECT_NE(std::string(e.what()).find("events.part.jsonl"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadFile("events.jsonl"), "new\n");
}

}  // namespace
