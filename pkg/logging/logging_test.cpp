/*
 * Checks the logger by what reaches its output. Fixture joins a Recorder, which keeps every Write
 * call as one string, with a fixed clock, the UTC zone and an exit hook that stores the status, so
 * whole lines can be compared and a fatal entry returns to the test. Messages() cuts out just the
 * msg values where the rest does not matter. One test writes to a real file from several threads,
 * and the death tests run in a child process because their calls do not return.
 */
#include "pkg/logging/logging.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace logging {
namespace {

// Every Write call kept as it came; fails the test when two overlap.
class Recorder final : public io::Writer {
 public:
  errors::Result<size_t> Write(std::string_view data) override {
    // fetch_add gives the count before adding, so anything but 0 means another thread is still
    // inside. The counter sits outside mu_ because behind that lock an overlap could not show. The
    // flag has no effect until a test asks Overlapped().
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      writes_.emplace_back(data);
    }
    inside_.fetch_sub(1);
    return data.size();
  }
  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, so a test can walk the list while other threads still write.
    return writes_;
  }
  bool Overlapped() const { return overlapped_; }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
};

// TZ belongs to the whole process, and tzset is called because localtime_r need not read the
// variable again. A test that picks another zone has to put UTC back.
void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// 2026-12-21T18:25:58Z
const std::chrono::system_clock::time_point kNow =
    std::chrono::system_clock::from_time_t(1797877558) + std::chrono::milliseconds(250);

struct Fixture {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::vector<int> exits;
  std::shared_ptr<Entry> log;
  explicit Fixture(Level level = InfoLevel) {
    SetZone("UTC");
    // The exit hook holds this, so the fixture must stay where it is for as long as log is used.
    log = New(Options{rec, level, [] { return kNow; }, [this](int code) { exits.push_back(code); }});
  }
  // The msg value of each entry, in order, as written (quoted or not).
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& w : rec->Writes()) {
      EXPECT_TRUE(w.starts_with("time=") && w.ends_with("\n")) << w;
      // The first match is the real one: only time and level come before it, and neither can
      // contain this text.
      size_t start = w.find(" msg=");
      EXPECT_NE(start, std::string::npos) << w;
      start += 5;
      size_t end = start;
      if (end < w.size() && w[end] == '"') {
        // Steps over each escaped character so that \" does not end the value. The closing quote
        // is kept, which is why expected messages with blanks carry their quotes.
        for (++end; end < w.size() && w[end] != '"'; ++end) {
          if (w[end] == '\\') ++end;
        }
        ++end;
      } else {
        while (end < w.size() && w[end] != ' ' && w[end] != '\n') ++end;
      }
      out.push_back(w.substr(start, end - start));
    }
    return out;
  }
};

// The clock stands at 250 ms past the second, and the fraction must not appear. Both fields come
// out sorted by key, whatever order they were added in.
TEST(Logging, ExactLine) {
  Fixture f;
  f.log->WithField("component", "model-manager")->WithError(errors::New("boom"))->Infof("Listening on TCP port %d", 8080);
  EXPECT_THAT(f.rec->Writes(),
              testing::ElementsAre("time=\"2026-12-21T18:25:58Z\" level=info msg=\"Listening on TCP port 8080\" "
                                   "component=model-manager error=boom\n"));
}

TEST(Logging, FieldsSortedAndValuesQuotedOnlyWhenNeeded) {
  Fixture f;
  // "z" holds every punctuation mark that needs no quotes and the ends of the digit and capital
  // ranges. "n" is quoted for its equals sign, and "m" prints as nothing. A byte that is not UTF-8
  // becomes \xff, while a valid "é" is quoted but kept. "count", added later, still lands in
  // sorted place.
  f.log
      ->WithFields({{"z", "a-b._/@^+09AZ"},
                    {"a", "two words"},
                    {"m", ""},
                    {"n", "x=y"},
                    {"q", "say \"hi\"\n"},
                    {"u", "caf\xc3\xa9"},
                    {"b", "bad\xff"}})
      ->WithField("count", 5)
      ->Warning("plain");
  EXPECT_THAT(f.rec->Writes(), testing::ElementsAre("time=\"2026-12-21T18:25:58Z\" level=warning msg=plain "
                                                    "a=\"two words\" b=\"bad\\xff\" count=5 m= n=\"x=y\" "
                                                    "q=\"say \\\"hi\\\"\\n\" u=\"caf\xc3\xa9\" z=a-b._/@^+09AZ\n"));
}

TEST(Logging, TimeIsLocalWithOffset) {
  // POSIX zone strings count westward, so "IST-5:30" lies east of UTC: 18:25:58 plus 5:30 gives
  // 23:55:58 and an offset of +05:30. "EST5" is five hours behind.
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC", "time=\"2026-12-21T18:25:58Z\""},
      {"IST-5:30", "time=\"2026-12-21T23:55:58+05:30\""},
      {"EST5", "time=\"2026-12-21T13:25:58-05:00\""},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    std::string line = FormatEntry(kNow, InfoLevel, "m", {});
    EXPECT_EQ(line, std::string(c.want) + " level=info msg=m\n") << c.tz;
  }
  // The tests that call FormatEntry without a Fixture rely on UTC being in force.
  SetZone("UTC");
}

TEST(Logging, MessageLosesOneTrailingNewline) {
  EXPECT_EQ(FormatEntry(kNow, ErrorLevel, "done\n", {}), "time=\"2026-12-21T18:25:58Z\" level=error msg=done\n");
  // Only one newline is removed; the second stays in the message, where it is escaped and forces
  // quotes.
  EXPECT_EQ(FormatEntry(kNow, ErrorLevel, "done\n\n", {}),
            "time=\"2026-12-21T18:25:58Z\" level=error msg=\"done\\n\"\n");
  EXPECT_EQ(FormatEntry(kNow, DebugLevel, "", {}), "time=\"2026-12-21T18:25:58Z\" level=debug msg=\n");
}

TEST(Logging, PlainLnAndFormattedForms) {
  Fixture f;
  errors::Error err = errors::New("boom");
  std::vector<std::string> tags{"a:1", "b:2"};
  // Blanks appear only where neither neighbour is a string: 1 and 2 are parted, "b" and the error
  // are not, and the error, not being a string itself, is parted from 3.5.
  f.log->Info("a", 1, 2, "b", err, 3.5, true);
  f.log->Infoln("a", 1, 2, "b", err);
  f.log->Print("Tracking model:", tags);
  f.log->Println("Tracking model:", tags);
  f.log->Infof("%s=%d%% %q %t %.2f %v", "x", 5, "q", false, 2.0, err);
  f.log->Info(1, 2);
  // No operands still make an entry, with an empty message.
  f.log->Info();
  EXPECT_THAT(f.Messages(), testing::ElementsAre("\"a1 2bboom 3.5 true\"", "\"a 1 2 b boom\"", "\"Tracking model:[a:1 b:2]\"",
                                                 "\"Tracking model: [a:1 b:2]\"", "\"x=5% \\\"q\\\" false 2.00 boom\"",
                                                 "\"1 2\"", ""));
}

TEST(Logging, LevelNamesAndThreshold) {
  struct Case {
    Level threshold;
    std::vector<std::string> want;
  } cases[] = {
      {DebugLevel, {"debug", "info", "info", "warning", "warning", "error"}},
      {InfoLevel, {"info", "info", "warning", "warning", "error"}},
      {WarnLevel, {"warning", "warning", "error"}},
      {ErrorLevel, {"error"}},
      {FatalLevel, {}},
  };
  // Print logs at info, and both Warn and Warning at warning, hence the doubled names in the
  // table. At the fatal threshold even the error line is dropped.
  for (const auto& c : cases) {
    Fixture f(c.threshold);
    f.log->Debug("d");
    f.log->Info("i");
    f.log->Print("p");
    f.log->Warn("w");
    f.log->Warning("w");
    f.log->Error("e");
    std::vector<std::string> got;
    for (const auto& w : f.rec->Writes()) {
      // 6 is the length of "level=", so start points at the name itself.
      auto start = w.find("level=") + 6;
      got.push_back(w.substr(start, w.find(' ', start) - start));
    }
    EXPECT_EQ(got, c.want) << int(c.threshold);
  }
}

TEST(Logging, SetLevelOnAnyEntrySetsTheSharedLevel) {
  Fixture f;
  auto child = f.log->WithField("component", "metrics");
  f.log->Debug("hidden");
  // WithField returns the Logger interface, which has no SetLevel, so the cast reaches the Entry
  // behind it.
  auto* entry = dynamic_cast<Entry*>(child.get());
  ASSERT_NE(entry, nullptr);
  entry->SetLevel(DebugLevel);
  EXPECT_EQ(f.log->GetLevel(), DebugLevel);
  f.log->Debug("shown");
  EXPECT_THAT(f.Messages(), testing::ElementsAre("shown"));
}

TEST(Logging, FormattingSkippedBelowThreshold) {
  struct Counting {
    // String() is const and the argument may be copied, so the count is kept through a pointer.
    int* calls;
    std::string String() const {
      ++*calls;
      return "x";
    }
  };
  int calls = 0;
  Fixture f;
  // The level is checked before any argument is turned into text, in the formatted and the plain
  // form alike.
  f.log->Debugf("%v", Counting{&calls});
  f.log->Debug(Counting{&calls});
  EXPECT_EQ(calls, 0);
  f.log->Infof("%v", Counting{&calls});
  EXPECT_EQ(calls, 1);
}

TEST(Logging, WithFieldLeavesParentUnchanged) {
  Fixture f;
  auto parent = f.log->WithField("component", "llama.cpp");
  auto child = parent->WithField("model", "ai/x");
  // Replaces the inherited component but keeps model; neither parent nor child may change through
  // it.
  auto over = child->WithFields({{"component", "other"}});
  parent->Info("p");
  child->Info("c");
  over->Info("o");
  f.log->Info("r");
  auto w = f.rec->Writes();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_THAT(w[0], testing::EndsWith("msg=p component=llama.cpp\n"));
  EXPECT_THAT(w[1], testing::EndsWith("msg=c component=llama.cpp model=ai/x\n"));
  EXPECT_THAT(w[2], testing::EndsWith("msg=o component=other model=ai/x\n"));
  EXPECT_THAT(w[3], testing::EndsWith("msg=r\n"));
  EXPECT_TRUE(f.log->Data().empty());
}

TEST(Logging, WriterSplitsLinesAcrossWritesAndAtClose) {
  Fixture f;
  auto w = f.log->WithField("component", "llama.cpp")->Writer();
  ASSERT_TRUE(w->Write("ab"));
  // "c" completes the pending "ab", "de" loses its carriage return, and the empty line makes an
  // entry of its own. "f" waits for more, so the "g" written next joins it and Close lets out
  // "fg".
  ASSERT_TRUE(w->Write("c\nde\r\n\nf"));
  EXPECT_THAT(f.Messages(), testing::ElementsAre("abc", "de", ""));
  ASSERT_TRUE(w->Write("g"));
  ASSERT_TRUE(w->Close());
  EXPECT_THAT(f.Messages(), testing::ElementsAre("abc", "de", "", "fg"));
  EXPECT_THAT(f.rec->Writes()[0], testing::EndsWith("level=info msg=abc component=llama.cpp\n"));
  auto after = w->Write("more\n");
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), io::ErrClosed));
  // A second Close succeeds and adds no entry, so the count stays at 4.
  EXPECT_TRUE(w->Close());
  EXPECT_EQ(f.rec->Writes().size(), 4u);
}

TEST(Logging, WriterKeepsPendingLineWhenDestroyedUnclosed) {
  Fixture f;
  {
    // The writer is destroyed at the end of this block without Close, and its destructor must let
    // out the pending text.
    auto w = f.log->Writer();
    ASSERT_TRUE(w->Write("tail"));
  }
  EXPECT_THAT(f.Messages(), testing::ElementsAre("tail"));
}

TEST(Logging, WriterCutsOverlongLinesIntoEntries) {
  Fixture f;
  auto w = f.log->Writer();
  std::string exact(kMaxWriterLine, 'a');
  // With a limit of 65536 this is 131082 bytes: two full entries and a rest of 10, which its
  // newline lets out. The line of exactly the limit above must stay one entry, with no empty one
  // after it.
  std::string longer(kMaxWriterLine * 2 + 10, 'b');
  ASSERT_TRUE(w->Write(exact + "\n"));
  // The long line arrives in small pieces: nothing may pile up past the limit.
  for (size_t i = 0; i < longer.size(); i += 1000) ASSERT_TRUE(w->Write(longer.substr(i, 1000)));
  ASSERT_TRUE(w->Write("\nend\n"));
  auto msgs = f.Messages();
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0], exact);
  EXPECT_EQ(msgs[1], std::string(kMaxWriterLine, 'b'));
  EXPECT_EQ(msgs[2], std::string(kMaxWriterLine, 'b'));
  EXPECT_EQ(msgs[3], std::string(10, 'b'));
  EXPECT_EQ(msgs[4], "end");
}

TEST(Logging, WriterFollowsTheLevel) {
  Fixture f(WarnLevel);
  auto w = f.log->Writer();
  ASSERT_TRUE(w->Write("dropped\n"));
  // The level is looked up as each line is let out, not when the writer is made, so the same
  // writer starts to pass lines from here on.
  f.log->SetLevel(InfoLevel);
  ASSERT_TRUE(w->Write("kept\n"));
  EXPECT_THAT(f.Messages(), testing::ElementsAre("kept"));
}

TEST(Logging, ConcurrentEntriesStayWholeOnARealFile) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array.
  char path[] = "/tmp/logging_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  SetZone("UTC");
  auto log = New(Options{std::make_shared<io::FdWriter>(fd), InfoLevel, {}, {}});
  constexpr int kThreads = 8, kPer = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the things captured by
    // reference live until the joins below.
    threads.emplace_back([&, t] {
      auto mine = log->WithField("thread", t);
      auto w = mine->Writer();
      for (int i = 0; i < kPer; ++i) {
        if (i % 2 == 0) {
          mine->Infof("entry %d of %d with some padding to make it longer", i, t);
        } else {
          // Text and newline come in separate writes, and other threads may log in between. The
          // line must still arrive as one entry, since the writer holds the text back until the
          // newline.
          ASSERT_TRUE(w->Write(strfmt::Sprintf("line %d", i)));
          ASSERT_TRUE(w->Write("\n"));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  std::vector<int> per(kThreads);
  static const std::regex re(
      R"re(time="[0-9T:+Z-]+" level=info msg="(entry \d+ of \d+ with some padding to make it longer|line \d+)" thread=(\d))re");
  while (std::getline(in, line)) {
    std::smatch m;
    // The whole line has to match, so a torn or merged line fails. The single digit for the thread
    // is enough for numbers 0 to 7.
    ASSERT_TRUE(std::regex_match(line, m, re)) << line;
    ++per[std::stoi(m[2])];
    ++count;
  }
  unlink(path);
  EXPECT_EQ(count, kThreads * kPer);
  // Each thread logs half its 2000 entries directly and half through its writer; none may be lost.
  for (int n : per) EXPECT_EQ(n, kPer);
}

TEST(Logging, OneWriteCallPerEntryUnderContention) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) f.log->Info("x");
    });
  }
  for (auto& th : threads) th.join();
  // The Recorder does not stop two writes from overlapping, so this holds only because the
  // logger's own lock keeps them apart. 8 threads of 500 entries make 4000 writes.
  EXPECT_FALSE(f.rec->Overlapped());
  auto w = f.rec->Writes();
  EXPECT_EQ(w.size(), 4000u);
  for (const auto& s : w) EXPECT_EQ(s, "time=\"2026-12-21T18:25:58Z\" level=info msg=x\n");
}

TEST(Logging, FatalLogsThenCallsExitHookWithOne) {
  Fixture f;
  f.log->WithField("component", "x")->Fatalf("unable to initialize %s backend: %v", "llama.cpp", errors::New("no"));
  EXPECT_THAT(f.exits, testing::ElementsAre(1));
  EXPECT_THAT(f.Messages(), testing::ElementsAre("\"unable to initialize llama.cpp backend: no\""));
  EXPECT_THAT(f.rec->Writes()[0], testing::HasSubstr("level=fatal"));
  // The hook returns, so the test can go on logging after a fatal entry. Every form of Fatal must
  // call it again.
  f.log->Fatalln("again");
  f.log->Fatal("again");
  EXPECT_THAT(f.exits, testing::ElementsAre(1, 1, 1));
}

TEST(Logging, FatalExitsEvenWhenItsLineIsFiltered) {
  // At the panic threshold a fatal line is filtered out, but the exit must still happen.
  Fixture f(PanicLevel);
  f.log->Fatal("quiet");
  EXPECT_TRUE(f.rec->Writes().empty());
  EXPECT_THAT(f.exits, testing::ElementsAre(1));
}

TEST(LoggingDeathTest, FatalWithoutHookEndsProcessWithStatusOne) {
  // The statement runs in a child process, whose exit status and standard error are matched; New()
  // without options writes there.
  EXPECT_EXIT(
      {
        std::printf("buffered");
        New()->Fatal("bye");
      },
      testing::ExitedWithCode(1), "level=fatal msg=bye");
}

TEST(LoggingDeathTest, PanicLogsThenAborts) {
  // Panic does not go through the exit hook but aborts, so it can be watched only from outside the
  // process.
  EXPECT_DEATH(New()->WithField("k", "v")->Panicf("broken %d", 7), "level=panic msg=\"broken 7\" k=v");
}

TEST(Logging, DefaultIsOneLoggerAtInfo) {
  const auto& a = Default();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a.get(), Default().get());
  // This logger is shared by the whole process, so the check holds only while no other test sets
  // its level.
  EXPECT_EQ(a->GetLevel(), InfoLevel);
  EXPECT_FALSE(a->Enabled(DebugLevel));
  EXPECT_TRUE(a->Enabled(InfoLevel));
}

}  // namespace
}  // namespace logging
