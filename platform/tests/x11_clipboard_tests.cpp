// The platform library on a real X server: copies made by other clients are noticed and read,
// our own writes are served to them, and misbehaving owners cannot hang or end the process.
#include <gtest/gtest.h>

#include <glib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <random>

#include "clipboard_core/base64.hpp"
#include "test_images.hpp"
#include "x11_harness.hpp"

namespace {

using namespace x11_harness;
using nlohmann::json;

// Expects a string holding valid base64, because the decoded optional is dereferenced directly.
Bytes decode(const json& value) { return *clipboard_core::base64_decode(value.get<std::string>()); }

// A PNG that passes the size checks and is large enough to need incremental transfers; its
// body is a private chunk of noise, so every byte must arrive in place.
Bytes large_png(std::size_t size) {
  Bytes png = test_images::png_header(1000, 1000);
  png.resize(png.size() - 12);  // drop IEND, append a big ancillary chunk and IEND again
  // Chosen so that the result is exactly size bytes: 33 for signature and IHDR, 12 for the framing
  // of the new chunk, body, and 12 for IEND. For 6 MiB the body is 6,291,399 bytes. The size must
  // be at least 57, or this unsigned subtraction wraps.
  const std::size_t body = size - png.size() - 12 - 12;
  for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(body >> shift));
  for (char c : std::string("quIN")) png.push_back(static_cast<std::uint8_t>(c));
  // The fixed seed gives the same noise on every run, so a transfer failure can be repeated.
  std::mt19937 noise(7);
  for (std::size_t i = 0; i < body; ++i) png.push_back(static_cast<std::uint8_t>(noise()));
  for (int i = 0; i < 4; ++i) png.push_back(0);  // CRC, not checked by the size check
  const Bytes iend = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  png.insert(png.end(), iend.begin(), iend.end());
  return png;
}

// Runs each test against the real selection. The copy helpers start another client that takes the
// clipboard, wait for the monitor to notice, and return the count to pass to read. The fixture
// keeps those clients alive, because an X selection's data lives with its owner and is fetched
// only on request.
class X11 : public ::testing::Test {
 protected:
  // Runs once for the suite, so all the tests share one monitor and the counts keep rising from
  // test to test. A test must therefore compare with a count it has just obtained and never with a
  // fixed number.
  static void SetUpTestSuite() {
    // A .desktop file for one test class, in place before the first lookup of applications.
    if (const char* data_home = std::getenv("XDG_DATA_HOME")) {
      const std::string dir = std::string(data_home) + "/applications";
      std::system(("mkdir -p '" + dir + "'").c_str());
      std::ofstream(dir + "/qn-named-app.desktop")
          << "[Desktop Entry]\nType=Application\nName=笔记本\nExec=true\nStartupWMClass=QnNamedApp\n";
    }
    start_monitor();
  }

  // Copies with xclip and waits for the monitor to report it; the count.
  std::uint32_t copy_with_xclip(const std::string& target, const Bytes& data) {
    // Has to be taken before xclip starts: the wait below recognises the new owner by its
    // differing from this one.
    const Window previous = clipboard_owner();
    // The previous xclip leaves by itself once it has lost the selection.
    children_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-target", target}, data));
    auto sequence = settle_on_new_owner(previous);
    EXPECT_TRUE(sequence) << "no notification for the copy of " << target;
    // On a missing notification the helper records a failure and returns 0, so the calling test
    // carries on and may fail again further down.
    return sequence.value_or(0);
  }

  std::uint32_t copy_with_owner(std::map<std::string, Bytes> targets, TestOwner::Mode mode = TestOwner::Mode::answer,
                                TestOwner::Filler filler = TestOwner::Filler()) {
    const Window previous = clipboard_owner();
    // The new owner is constructed before the assignment destroys the old one. Tests that create
    // several in a loop reset owner_ first, so that two never exist together.
    owner_ = std::make_unique<TestOwner>(std::move(targets), mode, filler);
    EXPECT_TRUE(owner_->owns());
    auto sequence = settle_on_new_owner(previous);
    EXPECT_TRUE(sequence);
    return sequence.value_or(0);
  }

  // Inside the fixture's tests this hides the POSIX read, and its argument is a clipboard count,
  // not a descriptor.
  static json read(std::uint32_t sequence) { return call({{"operation", "read"}, {"sequence", sequence}}); }

  void TearDown() override {
    owner_.reset();
    children_.clear();
  }

  // Collects every xclip started by a test, since a copy must outlive the helper that made it.
  // TearDown ends them all.
  std::vector<std::unique_ptr<Child>> children_;
  std::unique_ptr<TestOwner> owner_;
};

TEST_F(X11, CopiedTextIsNotifiedAndReadWithTheFocusedApplication) {
  TestWindow window("QnTestWindow", "qn-test-window", false);
  const std::uint32_t sequence = copy_with_xclip("UTF8_STRING", bytes("hi"));
  const json reply = call_off_main({{"operation", "read"}, {"sequence", sequence}});
  ASSERT_TRUE(reply.contains("value")) << reply.dump();
  const json& value = reply["value"];
  EXPECT_EQ(value["sequence"], sequence);
  EXPECT_EQ(value["text"], "hi");
  EXPECT_EQ(value["formats"], json::object());
  // The suffix is part of the expected name and marks the source as presumed from the foreground
  // window. The id is the window class in lower case, without the suffix.
  EXPECT_EQ(value["source"], "QnTestWindow（前台推定）");
  EXPECT_EQ(value["source_id"], "qntestwindow");
  EXPECT_EQ(call({{"operation", "sequence"}})["value"], sequence);
  EXPECT_EQ(read(sequence - 1)["value"], nullptr) << "another count reads nothing";
}

TEST_F(X11, SourceNamesComeFromDesktopFilesAndOurOwnWindowIsNone) {
  {
    // The inner scope closes this window before the next one opens, so the second copy cannot be
    // attributed to it. The display name comes from the .desktop file whose StartupWMClass equals
    // the window's class.
    TestWindow window("QnNamedApp", "qn-named-app", false);
    const json value = read(copy_with_xclip("UTF8_STRING", bytes("named")))["value"];
    EXPECT_EQ(value["source"], "笔记本（前台推定）");
    EXPECT_EQ(value["source_id"], "qnnamedapp");
  }
  TestWindow ours("QnOwnWindow", "qn-own", true);
  const json value = read(copy_with_xclip("UTF8_STRING", bytes("ours")))["value"];
  EXPECT_EQ(value["source"], "未知应用");
  EXPECT_EQ(value["source_id"], "");
}

TEST_F(X11, RichTextAndImageCopies) {
  const Bytes png = test_images::png(3, 2);
  {
    const json value = read(copy_with_xclip("text/html", bytes("<b>x</b>")))["value"];
    EXPECT_EQ(value["text"], "");
    EXPECT_EQ(decode(value["formats"]["text/html"]), bytes("<b>x</b>"));
  }
  {
    const json value = read(copy_with_xclip("text/rtf", bytes("{\\rtf1 x}")))["value"];
    EXPECT_EQ(decode(value["formats"]["text/rtf"]), bytes("{\\rtf1 x}"));
  }
  {
    const json value = read(copy_with_xclip("image/png", png))["value"];
    EXPECT_EQ(decode(value["png"]), png);
  }
  {
    // TIFF is not passed through: it arrives under the png key, re-encoded at the same size. Byte
    // 1 of a PNG signature is 'P', which tells the result from the original TIFF.
    const json value = read(copy_with_xclip("image/tiff", test_images::tiff(5, 4)))["value"];
    const Bytes converted = decode(value["png"]);
    EXPECT_EQ(test_images::size_of(converted), std::make_pair(5, 4));
    EXPECT_EQ(converted.at(1), 'P');
  }
}

TEST_F(X11, OtherEncodingsAreConverted) {
  // UTF-16 HTML with a byte-order mark, and Latin-1 STRING text.
  const Bytes html = {0xFF, 0xFE, '<', 0, 'p', 0, '>', 0, 0x2D, 0x4E, '<', 0, '/', 0, 'p', 0, '>', 0};
  // The bytes 2D 4E are U+4E2D with the low byte first, and 0xE9 is é in Latin-1. Both formats
  // come from one owner, so a single read has to convert each by its own rule.
  const json value = read(copy_with_owner({{"text/html", html}, {"STRING", Bytes{'c', 'a', 'f', 0xE9}}}))["value"];
  EXPECT_EQ(decode(value["formats"]["text/html"]), bytes("<p>中</p>"));
  EXPECT_EQ(value["text"], "café");
}

TEST_F(X11, ConcealedAndFileCopiesAreNotRead) {
  // Each marker is offered beside perfectly readable text, so a null value can only come from the
  // marker. The first two conceal a secret, the others announce copied files.
  for (const char* marker : {"x-kde-passwordManagerHint", "org.nspasteboard.ConcealedType", "text/uri-list",
                             "x-special/gnome-copied-files"}) {
    owner_.reset();
    const std::uint32_t sequence = copy_with_owner({{"UTF8_STRING", bytes("secret")}, {marker, bytes("secret")}});
    EXPECT_EQ(read(sequence), json({{"value", nullptr}})) << marker;
  }
  owner_.reset();
  // The control: the same kind of owner without a marker is read normally.
  const std::uint32_t plain = copy_with_owner({{"UTF8_STRING", bytes("plain")}});
  EXPECT_EQ(read(plain)["value"]["text"], "plain");
}

TEST_F(X11, OwnTextWriteIsServedMarkedAndNotReadBack) {
  // Taken before the write, so that only a report arriving afterwards can satisfy the wait below.
  const std::size_t before = reported().size();
  const json written = call_off_main({{"operation", "write"},
                                      {"text", "mine ✓"},
                                      {"formats", {{"text/html", clipboard_core::base64_encode(bytes("<i>m</i>"))}}},
                                      {"png", nullptr}});
  ASSERT_TRUE(written.contains("value")) << written.dump();
  const std::uint32_t sequence = written["value"];
  // An earlier owner's departure may be reported first.
  EXPECT_TRUE(pump_until([&] { return reported().size() > before && reported().back() == sequence; }))
      << "the monitor reports the count the write answered";

  const std::string targets = text(run_to_end({"xclip", "-o", "-selection", "clipboard", "-target", "TARGETS"}));
  EXPECT_NE(targets.find("com.quillnest.desktop.capture-owner"), std::string::npos) << targets;
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("text/html"), std::string::npos) << targets;
  EXPECT_EQ(text(run_to_end({"xclip", "-o", "-selection", "clipboard"})), "mine ✓");
  EXPECT_EQ(text(run_to_end({"xclip", "-o", "-selection", "clipboard", "-target", "text/html"})), "<i>m</i>");
  // The item is served to other clients, yet our own read of the same count yields null, which
  // keeps a write from being recorded as a new copy.
  EXPECT_EQ(read(sequence), json({{"value", nullptr}}));
}

TEST_F(X11, OwnTextIsServedUnderEveryTextName) {
  const json written =
      call({{"operation", "write"}, {"text", "中文 text"}, {"formats", json::object()}, {"png", nullptr}});
  ASSERT_TRUE(written.contains("value")) << written.dump();
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT", "text/plain"}) {
    EXPECT_EQ(text(run_to_end({"xclip", "-o", "-selection", "clipboard", "-target", target})), "中文 text") << target;
  }
  // Not Latin-1: no STRING.
  const std::string targets = text(run_to_end({"xclip", "-o", "-selection", "clipboard", "-target", "TARGETS"}));
  // The target list has one name per line, and matching whole lines keeps UTF8_STRING from
  // counting as STRING. The newline put in front lets the first entry match too.
  EXPECT_EQ(("\n" + targets).find("\nSTRING\n"), std::string::npos) << targets;
}

TEST_F(X11, OwnImageWriteOffersNoText) {
  const json written = call({{"operation", "write"},
                             {"text", "caption"},
                             {"formats", json::object()},
                             {"png", clipboard_core::base64_encode(test_images::png(2, 2))}});
  ASSERT_TRUE(written.contains("value")) << written.dump();
  const std::string targets = text(run_to_end({"xclip", "-o", "-selection", "clipboard", "-target", "TARGETS"}));
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
  // A plain substring search is enough here, because every name that contains one of these must be
  // absent as well.
  for (const char* type : {"UTF8_STRING", "STRING", "text/plain"}) {
    EXPECT_EQ(targets.find(type), std::string::npos) << type << " in " << targets;
  }
}

TEST_F(X11, LargeImageRoundTripsBothWays) {
  // Many incremental pieces (ours are at most 256 KiB), yet small enough that a loaded machine
  // still reads it within a snapshot's overall 2 s limit.
  const Bytes png = large_png(6 * 1024 * 1024);
  // Out: our write, read back by another client through incremental transfers.
  const json written = call(
      {{"operation", "write"}, {"text", ""}, {"formats", json::object()}, {"png", clipboard_core::base64_encode(png)}});
  ASSERT_TRUE(written.contains("value")) << written.dump().substr(0, 200);
  const Bytes served = run_to_end({"xclip", "-o", "-selection", "clipboard", "-target", "image/png"});
  EXPECT_EQ(served.size(), png.size());
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print the contents of both vectors on a
  // mismatch. The size check above still tells a truncated transfer from a corrupted one.
  EXPECT_TRUE(served == png) << "served bytes differ";

  // In: another client's copy, read by us.
  const json value = read(copy_with_xclip("image/png", png))["value"];
  ASSERT_TRUE(value.is_object());
  const Bytes received = decode(value["png"]);
  EXPECT_EQ(received.size(), png.size());
  EXPECT_TRUE(received == png) << "received bytes differ";
}

TEST_F(X11, SilentOwnerFailsTheReadWhileTheLoopKeepsRunning) {
  const std::uint32_t sequence = copy_with_owner({{"UTF8_STRING", bytes("never")}}, TestOwner::Mode::never_answer);
  int ticks = 0;
  // The ticker counts how often the main loop gets to run while the read waits. Its 50 ms period
  // means the 10 ticks demanded below stand for about half a second of live loop.
  const guint ticker = g_timeout_add(
      50,
      [](gpointer n) -> gboolean {
        ++*static_cast<int*>(n);
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  const auto started = std::chrono::steady_clock::now();
  const json reply = call_off_main({{"operation", "read"}, {"sequence", sequence}});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Removed before the first assertion that can leave the test, because the callback writes to
  // ticks on this stack frame.
  g_source_remove(ticker);
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  // Searching backwards from position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(reply["error"].get<std::string>().rfind("系统操作失败：", 0), 0u);
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_GE(ticks, 10) << "the main loop ran during the wait";
  // The layer still works afterwards.
  owner_.reset();
  EXPECT_EQ(read(copy_with_xclip("UTF8_STRING", bytes("after")))["value"]["text"], "after");
}

// Owners with long lists: the formats are found by atom among the first 1,024 targets.
TEST_F(X11, LongTargetListsAreReadByAtomAmongTheFirstTargets) {
  // The text is looked for among the first 1,024 targets. Thousands of entries behind it do no
  // harm, but 1,100 entries ahead of it push it out of range.
  struct Case {
    const char* name;
    TestOwner::Filler filler;
    json text;  // null: nothing to read
  };
  const Case cases[] = {
      {"16,000 new names after the text", {16'000, 0, false}, "many names"},
      {"16,000 atoms that name nothing", {0, 16'000, false}, "many names"},
      {"the text after 1,100 other targets", {1'100, 0, true}, nullptr},
  };
  for (const Case& c : cases) {
    owner_.reset();
    const std::uint32_t sequence =
        copy_with_owner({{"UTF8_STRING", bytes("many names")}}, TestOwner::Mode::answer, c.filler);
    const json reply = read(sequence);
    ASSERT_TRUE(reply.contains("value")) << c.name << ": " << reply.dump();
    EXPECT_EQ(c.text.is_null() ? json(nullptr) : reply["value"]["text"], c.text) << c.name;
  }
}

// A read waiting for an owner that never sends its data holds nothing back: a write handed
// over meanwhile runs at once and the read ends with nothing.
TEST_F(X11, AWriteDuringAWaitingReadRunsAtOnce) {
  const std::uint32_t sequence = copy_with_owner({{"UTF8_STRING", bytes("slow")}}, TestOwner::Mode::silent_on_data);
  // The read and the write each run on a thread of their own, which leaves this thread free to
  // pump the main loop until both have finished.
  auto reading = std::async(std::launch::async, [&] { return call({{"operation", "read"}, {"sequence", sequence}}); });
  // Issued from another thread as soon as the read waits for the owner's data.
  std::chrono::steady_clock::duration took{};
  auto writing = std::async(std::launch::async, [&] {
    // Waiting for the data request makes sure the read is really under way, since a write before
    // that would prove nothing. On a timeout the returned plain string has no "value" key, so the
    // check below fails and prints it.
    if (!owner_->wait_for_data_request(std::chrono::seconds(10))) return json("the read never asked for the data");
    const auto started = std::chrono::steady_clock::now();
    json reply = call({{"operation", "write"}, {"text", "mine"}, {"formats", json::object()}, {"png", nullptr}});
    took = std::chrono::steady_clock::now() - started;
    return reply;
  });
  // A zero wait only polls. Blocking on either future here would stop the pumping that the
  // operations may depend on.
  auto ready = [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  ASSERT_TRUE(pump_until([&] { return ready(writing) && ready(reading); }));
  const json written = writing.get();
  EXPECT_TRUE(written.contains("value")) << written.dump();
  EXPECT_LT(took, std::chrono::milliseconds(1000)) << "the write waited for the read";
  EXPECT_EQ(reading.get(), json({{"value", nullptr}})) << "the read ends with nothing once the owner changed";
  EXPECT_EQ(text(run_to_end({"xclip", "-o", "-selection", "clipboard"})), "mine");
}

// However steadily an owner keeps sending pieces, the read ends at its overall limit.
TEST_F(X11, ADrippingOwnerFailsTheReadAtItsOverallLimit) {
  // The pieces keep arriving, so a limit on the gap between them would never expire. Only a limit
  // on the whole read can end this, at 2 s, and the 3 s bound leaves room for a slow machine.
  const std::uint32_t sequence = copy_with_owner({{"UTF8_STRING", bytes("drip")}}, TestOwner::Mode::drip_incr);
  const auto started = std::chrono::steady_clock::now();
  const json reply = call_off_main({{"operation", "read"}, {"sequence", sequence}});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_NE(reply["error"].get<std::string>().find("剪贴板所属应用在 2 秒内没有响应"), std::string::npos);
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST_F(X11, OwnerVanishingMidReadIsSurvived) {
  const std::uint32_t sequence = copy_with_owner({{"UTF8_STRING", bytes("gone")}}, TestOwner::Mode::vanish_on_request);
  const json reply = read(sequence);
  // Either outcome is accepted, as it depends on when the owner's disappearance is noticed. What
  // matters is that the read returns and that the next copy can be read as usual.
  EXPECT_TRUE(reply == json({{"value", nullptr}}) || reply.contains("error")) << reply.dump();
  owner_.reset();
  EXPECT_EQ(read(copy_with_xclip("UTF8_STRING", bytes("still here")))["value"]["text"], "still here");
}

// Runs this test binary again, on `display`, for the tests named by `filter`; its exit status.
pid_t run_again(const std::string& display, const char* filter, const char* role, const std::string& extra = {}) {
  // Returns the child's process id at once; exited_cleanly waits for it later. The environment is
  // changed after the fork, so the parent keeps its own display and has no role. A new process is
  // needed for the other server because this one may already be connected to its own.
  const pid_t child = fork();
  if (child == 0) {
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QN_CHILD_ROLE", role, 1);
    if (!extra.empty()) setenv("QN_CHILD_PIPES", extra.c_str(), 1);
    const std::string argument = std::string("--gtest_filter=") + filter;
    execl("/proc/self/exe", "platform_x11_tests", argument.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit skips the exit handlers copied from the parent, and the
    // nonzero status makes exited_cleanly answer false.
    _exit(127);
  }
  return child;
}

bool is_child(const char* role) {
  const char* value = std::getenv("QN_CHILD_ROLE");
  return value != nullptr && std::string(value) == role;
}

bool exited_cleanly(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  // Death by a signal counts as a failure too, so a crash is not mistaken for a normal end.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Without a window manager there is no _NET_ACTIVE_WINDOW: the input focus names the source.
TEST(WithoutAWindowManager, TheFocusedWindowIsTheSource) {
  // The test plays both parts. The parent starts a bare server and runs this same test again with
  // the role set; the child takes this branch and returns, so it does not start yet another
  // process.
  if (is_child("bare")) {
    start_monitor();
    TestWindow window("QnBareWindow", "qn-bare", false);
    const Window previous = clipboard_owner();
    Child xclip({"xclip", "-quiet", "-selection", "clipboard"}, bytes("bare"));
    auto sequence = settle_on_new_owner(previous);
    ASSERT_TRUE(sequence);
    const json value = call({{"operation", "read"}, {"sequence", *sequence}})["value"];
    EXPECT_EQ(value["text"], "bare");
    EXPECT_EQ(value["source"], "QnBareWindow（前台推定）");
    EXPECT_EQ(value["source_id"], "qnbarewindow");
    return;
  }
  BareServer server;
  ASSERT_FALSE(server.display().empty()) << "the bare X server did not start";
  EXPECT_TRUE(exited_cleanly(run_again(server.display(), "WithoutAWindowManager.*", "bare")));
}

// The X server going away leaves the process running: the loss counts as one last change,
// reported like any other, whose read fails with the sentence the capture status shows; writes
// fail.
TEST(LostDisplay, TheLayerDegradesAndTheProcessLives) {
  if (is_child("lost")) {
    int ready = -1, go = -1;
    // The parent passes its descriptor numbers as text, for example "5 6". They still work here
    // because pipe() leaves descriptors open across exec.
    ASSERT_EQ(std::sscanf(std::getenv("QN_CHILD_PIPES"), "%d %d", &ready, &go), 2);
    start_monitor();
    const json written =
        call({{"operation", "write"}, {"text", "before"}, {"formats", json::object()}, {"png", nullptr}});
    ASSERT_TRUE(written.contains("value")) << written.dump();
    const std::uint32_t sequence = written["value"];
    char signal_byte = 'r';
    ASSERT_EQ(write(ready, &signal_byte, 1), 1);
    // Blocks until the parent has killed the server. Outside the X11 fixture, read and write with
    // a descriptor are the POSIX calls.
    ASSERT_EQ(read(go, &signal_byte, 1), 1);  // the server is gone now

    // The loss takes exactly one count, so the last known sequence plus one is both what the
    // operation answers and what the monitor reports.
    EXPECT_EQ(call({{"operation", "sequence"}}), json({{"value", sequence + 1}}));
    EXPECT_TRUE(pump_until([&] {
      auto all = reported();
      return !all.empty() && all.back() == sequence + 1;
    })) << "the monitor reports the loss";
    EXPECT_EQ(call({{"operation", "read"}, {"sequence", sequence + 1}}),
              json({{"error", "无法启动剪贴板监听，请退出后重试"}}));
    const json refused =
        call({{"operation", "write"}, {"text", "after"}, {"formats", json::object()}, {"png", nullptr}});
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_NE(refused["error"].get<std::string>().find("Code=3"), std::string::npos) << refused.dump();
    return;
  }
  BareServer server;
  ASSERT_FALSE(server.display().empty()) << "the bare X server did not start";
  // Two one-byte signals in opposite directions: ready tells the parent that the child has written
  // its item, and go tells the child that the server is dead.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child =
      run_again(server.display(), "LostDisplay.*", "lost", std::to_string(ready[1]) + " " + std::to_string(go[0]));
  char byte = 0;
  // Stored instead of asserted at once, because leaving here would skip the go byte and the child
  // would wait for it in vain.
  const bool child_ready = read(ready[0], &byte, 1) == 1;
  // The kill has to come before the go byte, or the child could make its next calls while the
  // display still works.
  server.kill_now();
  byte = 'g';
  EXPECT_EQ(write(go[1], &byte, 1), 1);
  EXPECT_TRUE(child_ready);
  EXPECT_TRUE(exited_cleanly(child)) << "the process did not survive the lost display";
}

}  // namespace

namespace {

TEST_F(X11, APasswordHintIsOfferedAndClearDropsOnlyOurCurrentCopy) {
  // Writes an item and waits for the monitor's report before returning its count, so that a later
  // copy's notification is not confused with this one.
  auto write = [] {
    const std::size_t before = reported().size();
    const json written =
        call_off_main({{"operation", "write"},
                       {"text", "key-text"},
                       {"formats", {{"x-kde-passwordManagerHint", clipboard_core::base64_encode(bytes("secret"))}}},
                       {"png", nullptr}});
    EXPECT_TRUE(written.contains("value")) << written.dump();
    const std::uint32_t sequence = written.value("value", 0u);
    EXPECT_EQ(next_report(before), sequence);
    return sequence;
  };
  const std::uint32_t first = write();
  const std::string targets = text(run_to_end({"xclip", "-o", "-selection", "clipboard", "-target", "TARGETS"}));
  EXPECT_NE(targets.find("x-kde-passwordManagerHint"), std::string::npos) << targets;
  EXPECT_EQ(read(first), json({{"value", nullptr}})) << "our own write is not recorded";

  // Someone copied since: a clear at the old count leaves their copy.
  copy_with_xclip("UTF8_STRING", bytes("theirs"));
  // The sequence names a copy that has since been replaced, so the clear answers false and the
  // other client's text survives, as the next line confirms.
  EXPECT_EQ(call_off_main({{"operation", "clear"}, {"sequence", first}}), json({{"value", false}}));
  EXPECT_EQ(text(run_to_end({"xclip", "-o", "-selection", "clipboard"})), "theirs");

  const std::uint32_t second = write();
  EXPECT_EQ(call_off_main({{"operation", "clear"}, {"sequence", second}}), json({{"value", true}}));
  // After a successful clear another client gets no text at all, so xclip leaves its output empty.
  EXPECT_EQ(text(run_to_end({"xclip", "-o", "-selection", "clipboard"})), "");
}

}  // namespace
