// The X11 backend against a real X server (Xvfb) and real clients (xclip, xsel), plus raw
// xcb clients for behaviour those tools cannot produce.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "base/util.h"
#include "clipboard/clipboard_linux.h"
#include "png_fixtures.h"
#include "testsupport.h"
#include "xserver.h"

namespace fv::clipboard {

// Lets the tests mark a backend as running without an X server.
struct linuxClipboardTestPeer {
  // Sets alive under the backend's own mutex, so Write sees the flag as if a Watch were running.
  static void setAlive(linuxClipboard& c, bool v) {
    std::lock_guard lk(c.mu);
    c.alive = v;
  }
};

namespace {

using namespace std::chrono_literals;
using fv::testing::RunCommand;
using fv::testing::TempDir;
using fv::testing::WaitFor;
namespace fx = fv::clipboard::testing;

// Creates or truncates the file; write errors go unreported, and the stream is flushed when the
// temporary is destroyed at the end of the statement.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A backend whose Watch runs on a background thread, with its log captured.
class Watcher {
 public:
  // The options are taken by value and adjusted. refreshEnv is turned off so the backend uses
  // DISPLAY as the test set it. The log goes to logger_, which appends lines under mu_ because
  // Watch logs from its own thread. Watch starts at once.
  explicit Watcher(X11Options o = {})
      : logger_([this](std::string_view l) {
          std::lock_guard lk(mu_);
          logs_.emplace_back(l);
        }) {
    o.refreshEnv = false;
    o.log = &logger_;
    cb_ = New(o);
    Start();
  }
  // Stop cancels and joins, so the Watch thread never outlives the members it reads.
  ~Watcher() { Stop(); }

  // Each Start makes a new context, since a cancelled one stays ended; done_ is cleared first so a
  // restart does not look finished.
  void Start() {
    done_ = false;
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    th_ = std::thread([this] {
      // result_ is written by this thread and read by the test only after join or after done_ is
      // seen true.
      result_ = cb_->Watch(ctx_, out_);
      done_ = true;
    });
  }
  void Stop() {
    // A second Stop returns at once because a joined thread is no longer joinable.
    if (!th_.joinable()) return;
    cancel_();
    th_.join();
  }
  // Waits until Watch accepts writes (an item of a type it does not serve is a harmless probe).
  bool Ready() {
    // Write fails until Watch has connected; if Watch has already returned, the wait ends early
    // and Ready reports false.
    return WaitFor([&] { return done_ || cb_->Write(FromPayload("probe", "", "")).ok(); }, 30s) &&
           !done_;
  }
  std::optional<ClipItem> Next(std::chrono::milliseconds timeout = 30s) {
    // Items from Watch arrive on out_; an empty optional means none came within timeout.
    return out_.recv_for(Context::Background(), timeout);
  }
  size_t LogsContaining(const std::string& s) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    // Counts matching lines, not occurrences, so a line holding s twice counts once.
    for (const auto& l : logs_) n += l.find(s) != std::string::npos;
    return n;
  }

  linuxClipboard& cb() { return *cb_; }
  bool done() const { return done_; }
  const Error& result() const { return result_; }

 private:
  std::mutex mu_;
  std::vector<std::string> logs_;
  Logger logger_;
  std::unique_ptr<linuxClipboard> cb_;
  Chan<ClipItem> out_{16};
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::thread th_;
  // Atomic because the Watch thread sets it while the test polls it.
  std::atomic<bool> done_{false};
  Error result_;
};

class ClipboardX11 : public ::testing::Test {
 protected:
  // One X server serves the whole suite; it is made with new so it lives across tests until
  // TearDownTestSuite.
  static void SetUpTestSuite() { server_ = new fx::XServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // XServer reports failure through ok() and error() rather than throwing, and each test is then
    // skipped.
    if (!server_->ok()) GTEST_SKIP() << "no X server: " << server_->error();
    // DISPLAY is set before each test builds its Watcher, since the backend connects to the
    // display named there.
    setenv("DISPLAY", server_->display().c_str(), 1);
  }

  static std::string display() { return server_->display(); }

  // Runs a shell command against our display; returns its exit status.
  static int sh(const std::string& cmd, std::string* out = nullptr) {
    // DISPLAY is prefixed to the command so the tool talks to the test server whatever the process
    // environment holds.
    return RunCommand("DISPLAY=" + display() + " " + cmd, out);
  }
  // Puts the file's bytes on the clipboard with xclip (which stays in the background serving).
  static void xclipCopy(const std::string& file, const std::string& target = "") {
    const std::string t = target.empty() ? "" : " -t " + target;
    ASSERT_EQ(sh("xclip -selection clipboard" + t + " -i " + file + " >/dev/null 2>&1"), 0);
  }
  void xclipCopyText(const std::string& text) {
    const std::string f = tmp_.file("copy.txt");
    writeFile(f, text);
    xclipCopy(f);
  }
  // What xclip pastes for target ("" when it fails).
  static std::string xclipPaste(const std::string& target) {
    std::string out;
    // timeout 30 bounds a paste from an owner that never answers; any nonzero status, a timeout
    // included, yields "".
    if (sh("timeout 30 xclip -selection clipboard -o -t " + target + " 2>/dev/null", &out) != 0)
      return "";
    return out;
  }

  static fx::XServer* server_;
  TempDir tmp_;
};

fx::XServer* ClipboardX11::server_ = nullptr;

TEST_F(ClipboardX11, TextCopiedByXclipAndXselArrivesOnce) {
  Watcher w;
  ASSERT_TRUE(w.Ready()) << w.result().message();
  const std::string f = tmp_.file("t.txt");
  const std::pair<const char*, std::string> tools[] = {
      {"xclip", "xclip -selection clipboard -i " + f + " >/dev/null 2>&1"},
      {"xsel", "xsel --clipboard --input < " + f + " >/dev/null 2>&1"},
  };
  // Each tool copies two texts in turn; the second check would catch a watcher that delivers the
  // first copy again.
  for (const auto& [tool, cmd] : tools) {
    for (const std::string& text :
         {std::string("héllo from ") + tool, std::string("second ") + tool}) {
      writeFile(f, text);
      ASSERT_EQ(sh(cmd), 0) << tool;
      // The first item after each copy is that copy: no duplicates of the previous one.
      auto item = w.Next();
      ASSERT_TRUE(item.has_value()) << tool;
      EXPECT_EQ(item->Type, "text");
      EXPECT_EQ(item->Text, text);
      // The received hash must equal one computed locally from the same text.
      EXPECT_EQ(item->Hash, NewTextItem(text).Hash);
    }
  }
}

TEST_F(ClipboardX11, LargeTextArrivesWholeByIncr) {
  Watcher w;
  ASSERT_TRUE(w.Ready()) << w.result().message();
  std::string big;
  // Builds about 1.1 MB of text, large enough that xclip serves it by INCR, as the request below
  // confirms.
  for (int i = 0; big.size() < 1'100'000; i++) big += "line " + std::to_string(i) + " ünïcode\n";
  xclipCopyText(big);
  auto item = w.Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->Type, "text");
  EXPECT_EQ(item->Text.size(), big.size());
  // EXPECT_TRUE with == keeps a failure from printing two megabyte-sized strings.
  EXPECT_TRUE(item->Text == big);
  // The transfer above really was an INCR one.
  fx::XRequestor r(display());
  // XRequestor asks the current owner directly; a reply of type INCR means the owner announced an
  // incremental transfer.
  EXPECT_EQ(r.Request("UTF8_STRING").type, "INCR");

  // Our own INCR owner, with many small pieces.
  std::string pieces(200'000, 'x');
  // Every seventh byte varies, so a lost or reordered piece changes the result.
  for (size_t i = 0; i < pieces.size(); i += 7) pieces[i] = char('a' + i % 26);
  fx::XOwner o(display(), {{"UTF8_STRING", pieces}}, fx::XOwner::Mode::Serve, 4096);
  item = w.Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(item->Text == pieces);
  // incrDone confirms the watcher took the whole transfer from this owner through INCR.
  EXPECT_TRUE(o.incrDone());
}

TEST_F(ClipboardX11, TargetPreferenceFilesThenImageThenText) {
  Watcher w;
  ASSERT_TRUE(w.Ready()) << w.result().message();
  const Bytes png = fx::EncodeRGBA8(fx::SamplePicture(false));
  const std::string pngStr(png.begin(), png.end());
  const std::string file = tmp_.file("doc one.txt");
  writeFile(file, "12345");

  {
    // With an image and two text targets offered, the item is the image, and its hash equals
    // NewImageItem over the same bytes.
    fx::XOwner o(display(), {{"UTF8_STRING", "caption"}, {"image/png", pngStr}, {"STRING", "c"}});
    auto item = w.Next();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->Type, "image");
    EXPECT_EQ(item->Image, png);
    EXPECT_EQ(item->Hash, NewImageItem(png).Hash);
  }
  {
    fx::XOwner o(display(), {{"UTF8_STRING", "a text"},
                             {"image/png", pngStr},
                             {"text/uri-list", "file:///nonexistent\r\n"},
                             {"x-special/gnome-copied-files", "copy\n" + file}});
    // Files win over image and text. The file in the item appears only in the gnome list, with its
    // size of 5, so that target was the one read.
    auto item = w.Next();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->Type, "files");
    EXPECT_EQ(item->Files, (std::vector<FileRef>{{file, 5}}));
  }
  {
    // Only the plain MIME text target is offered.
    fx::XOwner o(display(), {{"text/plain", "plain only"}});
    auto item = w.Next();
    ASSERT_TRUE(item.has_value());
    // With only text/plain offered, the text still arrives.
    EXPECT_EQ(item->Text, "plain only");
  }
}

TEST_F(ClipboardX11, GnomeFileListBecomesFilesItem) {
  Watcher w;
  ASSERT_TRUE(w.Ready()) << w.result().message();
  const std::string dir = tmp_.path();
  writeFile(dir + "/my file.txt", "hello");
  writeFile(dir + "/plain.bin", "abc");
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);

  // The list mixes a cut header, a percent-encoded URI, a directory, a bare path with spaces
  // around it, a missing file and blank lines; only the two regular files are kept, in order, with
  // their sizes.
  const std::string list = "cut\nfile://" + dir + "/my%20file.txt\nfile://" + dir + "/folder\n  " +
                           dir + "/plain.bin  \nfile://" + dir + "/missing.txt\n\n";
  writeFile(tmp_.file("list"), list);
  xclipCopy(tmp_.file("list"), "x-special/gnome-copied-files");
  auto item = w.Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->Type, "files");
  const std::vector<FileRef> want = {{dir + "/my file.txt", 5}, {dir + "/plain.bin", 3}};
  EXPECT_EQ(item->Files, want);
  // The hash is computed over the accepted list only.
  EXPECT_EQ(item->Hash, hashFiles(want));

  // Directories and missing files only: nothing is offered, so the next item is the text.
  writeFile(tmp_.file("list2"), "copy\nfile://" + dir + "/folder\nfile://" + dir + "/gone\n");
  xclipCopy(tmp_.file("list2"), "x-special/gnome-copied-files");
  // Make sure the list was read before the text replaces it.
  fx::XRequestor r(display());
  ASSERT_TRUE(WaitFor([&] { return r.Request("x-special/gnome-copied-files").answered; }));
  xclipCopyText("after the list");
  item = w.Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->Type, "text");
  // The list gave no files and so no item, which makes the text the next item.
  EXPECT_EQ(item->Text, "after the list");
}

TEST_F(ClipboardX11, WrittenTextServedUnderEveryTextTarget) {
  Watcher w;
  ASSERT_TRUE(w.Ready()) << w.result().message();
  const std::string text = "grüße, 世界 & <tags>";
  // Write takes the clipboard through the watcher's connection; pastes are polled because serving
  // is not immediate.
  ASSERT_TRUE(w.cb().Write(NewTextItem(text)).ok());
  ASSERT_TRUE(WaitFor([&] { return xclipPaste("UTF8_STRING") == text; }, 30s));
  // The backslash escapes the semicolon for the shell, so xclip receives text/plain;charset=utf-8.
  for (const char* t : {"STRING", "TEXT", "text/plain", "text/plain\\;charset=utf-8"})
    EXPECT_EQ(xclipPaste(t), text) << t;

  std::string targets;
  ASSERT_EQ(sh("timeout 30 xclip -selection clipboard -o -t TARGETS", &targets), 0);
  std::vector<std::string> names = Split(TrimSpace(targets), "\n");
  // TARGETS comes back one per line; sorting makes the check independent of the served order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"STRING", "TARGETS", "TEXT", "UTF8_STRING",
                                             "text/plain", "text/plain;charset=utf-8"}));

  // A target we do not offer is refused, and refusing does not disturb later requests.
  fx::XRequestor r(display());
  auto refused = r.Request("text/html");
  EXPECT_TRUE(refused.answered);
  // A refusal is an answered request with no data property, which sets it apart from an owner that
  // never replies.
  EXPECT_TRUE(refused.refused);
  // An obsolete requestor without a property gets the answer under the target's name.
  auto old = r.Request("UTF8_STRING", /*withProperty=*/false);
  ASSERT_TRUE(old.answered);
  EXPECT_FALSE(old.refused);
  // AtomName turns the property atom back into its name for the comparison.
  EXPECT_EQ(fx::AtomName(r.conn(), old.property), "UTF8_STRING");
  EXPECT_EQ(old.data, text);
  EXPECT_EQ(old.type, "UTF8_STRING");
}

TEST_F(ClipboardX11, WrittenImageAndFilesServedExactly) {
  Watcher w;
  ASSERT_TRUE(w.Ready()) << w.result().message();
  // A palette PNG with tRNS must come back byte for byte, not as an image encoded again.
  const Bytes png = fx::EncodePalette(fx::SamplePicture(true));
  ASSERT_TRUE(w.cb().Write(NewImageItem(png)).ok());
  ASSERT_TRUE(
      WaitFor([&] { return xclipPaste("image/png") == std::string(png.begin(), png.end()); }, 30s));

  const std::string dir = tmp_.path();
  ASSERT_TRUE(w.cb().Write(NewFilesItem({{dir + "/a b?.txt", 4}, {dir + "/ok-file_1.~", 2}})).ok());
  // A space and a question mark are percent-encoded, while -, _, . and ~ stay as they are.
  const std::string u1 = "file://" + dir + "/a%20b%3F.txt", u2 = "file://" + dir + "/ok-file_1.~";
  const std::string gnome = "copy\n" + u1 + "\n" + u2;
  ASSERT_TRUE(WaitFor([&] { return xclipPaste("x-special/gnome-copied-files") == gnome; }, 30s));
  // text/uri-list ends every URI with CRLF, while the gnome list separates lines with LF and has
  // no trailing newline.
  EXPECT_EQ(xclipPaste("text/uri-list"), u1 + "\r\n" + u2 + "\r\n");
  EXPECT_EQ(xclipPaste("UTF8_STRING"), "") << "files are not offered as text";

  // An item of a type we do not know leaves the previous content served.
  ASSERT_TRUE(w.cb().Write(FromPayload("rich", "x", "h")).ok());
  // Seeing the marker shows that the write queue moved past the unknown item.
  ASSERT_TRUE(w.cb().Write(NewTextItem("marker")).ok());
  ASSERT_TRUE(WaitFor([&] { return xclipPaste("UTF8_STRING") == "marker"; }, 30s));
}

TEST_F(ClipboardX11, LargeDataServedInPieces) {
  Watcher w;
  ASSERT_TRUE(w.Ready()) << w.result().message();
  // 1 MiB plus 123 bytes, so the last piece is partial.
  std::string big(1'048'576 + 123, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char('A' + (i * 7919) % 57);
  ASSERT_TRUE(w.cb().Write(NewTextItem(big)).ok());
  ASSERT_TRUE(WaitFor([&] { return xclipPaste("UTF8_STRING") == big; }, 60s));

  fx::XRequestor r(display());
  // Pieces are the requestor's maximum request size less 1024 bytes; a 262144-byte limit, for
  // example, gives 261120-byte pieces and 5 pieces for this text.
  const uint32_t chunk = r.MaxRequestBytes() - 1024;
  ASSERT_LT(chunk, big.size());
  auto reply = r.Request("text/plain");
  ASSERT_TRUE(reply.answered);
  EXPECT_EQ(reply.type, "text/plain");
  EXPECT_TRUE(reply.data == big);
  // One Replace and then Appends, each a property change the requestor sees before the notify.
  EXPECT_EQ(size_t(reply.pieces), (big.size() + chunk - 1) / chunk);

  // Empty text is one empty property.
  ASSERT_TRUE(w.cb().Write(NewTextItem("")).ok());
  // Polled because the write takes effect later; an empty text must still be answered with an
  // empty property, not refused.
  ASSERT_TRUE(WaitFor([&] {
    auto e = r.Request("UTF8_STRING");
    return e.answered && !e.refused && e.data.empty();
  }));
}

TEST_F(ClipboardX11, OwnWritesAreNotReadBack) {
  Watcher w;
  ASSERT_TRUE(w.Ready()) << w.result().message();
  ASSERT_TRUE(w.cb().Write(NewTextItem("mine")).ok());
  ASSERT_TRUE(WaitFor([&] { return xclipPaste("UTF8_STRING") == "mine"; }, 30s));
  xclipCopyText("theirs");
  auto item = w.Next();
  ASSERT_TRUE(item.has_value());
  // The first item after the foreign copy is "theirs", so the watcher's own "mine" never reached
  // out_.
  EXPECT_EQ(item->Text, "theirs");
  // After another client took over, a new write takes the clipboard back.
  ASSERT_TRUE(w.cb().Write(NewTextItem("mine again")).ok());
  ASSERT_TRUE(WaitFor([&] { return xclipPaste("UTF8_STRING") == "mine again"; }, 30s));
}

TEST_F(ClipboardX11, UnhelpfulOwnersDoNotWedgeLaterCopies) {
  Watcher w;
  ASSERT_TRUE(w.Ready()) << w.result().message();
  using Mode = fx::XOwner::Mode;
  struct Case {
    const char* name;
    Mode mode;
    int requests;  // conversions the owner sees before it stops helping
  };
  const Case cases[] = {
      {"refuses everything", Mode::RefuseAll, 1},
      {"refuses the data", Mode::RefuseData, 2},
      {"never answers", Mode::Silent, 1},
      {"dies in the middle of INCR", Mode::DieMidIncr, 2},
  };
  for (const Case& c : cases) {
    // Each unhelpful owner holds 5000 bytes and takes the clipboard while the watcher is running.
    fx::XOwner o(display(), {{"UTF8_STRING", std::string(5000, 'z')}}, c.mode, 1000);
    // Waits until the owner has been asked at least the listed number of times, so the watcher is
    // inside its read when the next copy lands.
    ASSERT_TRUE(WaitFor([&] { return o.requests() >= c.requests; }, 30s)) << c.name;
    if (c.mode == Mode::DieMidIncr) {
      // The dying owner must also be gone before xclip copies.
      ASSERT_TRUE(WaitFor([&] { return o.dead(); }, 30s));
    }
    const std::string text = std::string("after owner that ") + c.name;
    xclipCopyText(text);
    // Nothing (in particular no partial data) came from the unhelpful owner.
    auto item = w.Next();
    ASSERT_TRUE(item.has_value()) << c.name;
    // The next item is the later copy, not anything from the unhelpful owner.
    EXPECT_EQ(item->Text, text) << c.name;
  }
}

TEST_F(ClipboardX11, OversizedContentIsDroppedAndLogged) {
  X11Options o;
  // A 64 KiB limit: both the 100000-byte xclip copy and the 90000-byte INCR owner below are over
  // it.
  o.maxRead = 64 * 1024;
  Watcher w(o);
  ASSERT_TRUE(w.Ready()) << w.result().message();
  xclipCopyText(std::string(100'000, 'q'));
  // The log line carries size=N; exactly one such line shows the oversize copy was logged once.
  ASSERT_TRUE(WaitFor([&] { return w.LogsContaining("size=100000") == 1; }, 30s));
  EXPECT_EQ(w.LogsContaining("clip: 剪贴板内容过大"), 1u);
  {
    fx::XOwner big(display(), {{"UTF8_STRING", std::string(90'000, 'r')}}, fx::XOwner::Mode::Serve,
                   8192);
    // The owner's INCR transfer still runs to the end before the content is logged and dropped.
    ASSERT_TRUE(WaitFor([&] { return big.incrDone(); }, 30s));
    ASSERT_TRUE(WaitFor([&] { return w.LogsContaining("size=90000") == 1; }, 30s));
  }
  xclipCopyText("small");
  auto item = w.Next();
  ASSERT_TRUE(item.has_value());
  // Neither oversized copy produced an item, so the next one is "small".
  EXPECT_EQ(item->Text, "small");
}

TEST_F(ClipboardX11, CancelEndsWatchAndItCanRestart) {
  Watcher w;
  ASSERT_TRUE(w.Ready()) << w.result().message();
  w.Stop();
  // Cancel ends Watch with ErrCanceled, and writes are then refused until Watch runs again.
  EXPECT_TRUE(w.result().is(ErrCanceled())) << w.result().message();
  EXPECT_EQ(w.cb().Write(NewTextItem("x")).message(),
            "clipboard: X11 watcher not ready, cannot write");
  // Start on the same backend makes a new context and thread, and Ready confirms that Watch
  // accepted writes again.
  w.Start();
  ASSERT_TRUE(w.Ready()) << w.result().message();
  xclipCopyText("after restart");
  auto item = w.Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->Text, "after restart");
}

TEST(ClipboardX11Lifecycle, ServerGoingAwayEndsWatchWithLostError) {
  // A server of its own, not the suite's shared one, since this test kills it.
  fx::XServer srv;
  if (!srv.ok()) GTEST_SKIP() << "no X server: " << srv.error();
  setenv("DISPLAY", srv.display().c_str(), 1);
  Watcher w;
  ASSERT_TRUE(w.Ready()) << w.result().message();
  srv.Kill();
  ASSERT_TRUE(WaitFor([&] { return w.done(); }, 30s));
  // A lost connection is reported as errX11Lost, distinct from cancel.
  EXPECT_TRUE(w.result().is(errX11Lost())) << w.result().message();
  EXPECT_EQ(w.result().message(), "clipboard: X11 connection lost");
  // After the loss, writes are refused again.
  EXPECT_FALSE(w.cb().Write(NewTextItem("x")).ok());
}

TEST(ClipboardX11Lifecycle, ConnectFailureNamesTheDisplay) {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  setenv("DISPLAY", ":4093", 1);  // nothing listens there
  // Designated initializer: every other option keeps its default.
  auto cb = New(X11Options{.refreshEnv = false});
  // Watch returns the connect error by itself, since a background context never ends.
  Error err = cb->Watch(Context::Background(), Chan<ClipItem>(1));
  // DISPLAY is restored before any assertion, so a failing ASSERT cannot leave it pointing at
  // :4093.
  if (old)
    setenv("DISPLAY", saved.c_str(), 1);
  else
    unsetenv("DISPLAY");
  ASSERT_FALSE(err.ok());
  // rfind(prefix, 0) == 0 tests that the message starts with the prefix, with the cause's text
  // after it.
  EXPECT_EQ(err.message().rfind("clipboard: failed to connect to X server (DISPLAY=\":4093\"); a "
                                "Wayland session needs XWayland: ",
                                0),
            0u)
      << err.message();
  EXPECT_FALSE(err.cause().ok());
  // The cause's message is appended after the prefix, so the full message is longer.
  EXPECT_TRUE(err.message().size() > err.cause().message().size());
}

TEST(ClipboardX11Lifecycle, WriteNeedsARunningWatchAndNeverBlocks) {
  // A backend without a Watch has alive false, so writes are refused.
  auto cb = New();
  EXPECT_EQ(cb->Write(NewTextItem("early")).message(),
            "clipboard: X11 watcher not ready, cannot write");
  // With alive forced and no Watch draining, four writes fill the queue and the fifth fails at
  // once instead of blocking.
  linuxClipboardTestPeer::setAlive(*cb, true);
  for (int i = 0; i < 4; i++) EXPECT_TRUE(cb->Write(NewTextItem("q")).ok()) << i;
  EXPECT_EQ(cb->Write(NewTextItem("fifth")).message(), "clipboard: write queue is full");
}

// The systemd user manager's environment is adopted for DISPLAY and XAUTHORITY only.
TEST(ClipboardRefreshX11Env, AdoptsDisplayFromUserManager) {
  TempDir bin;
  // "<unset>" marks a missing variable, so unset and empty can be told apart and restored.
  auto env = [](const char* k) {
    const char* v = std::getenv(k);
    return std::string(v ? v : "<unset>");
  };
  const std::string savedPath = env("PATH"), savedDisplay = env("DISPLAY"),
                    savedAuth = env("XAUTHORITY");
  struct Case {
    const char* name;
    std::string script;
    std::string display, xauthority;
  };
  // The fake systemctl exits 3 unless called with --user show-environment, so any other call
  // changes nothing.
  const std::string guard = "[ \"$1 $2\" = \"--user show-environment\" ] || exit 3\n";
  // An empty DISPLAY= keeps :7 while XAUTHORITY=/a is adopted; on a nonzero exit or a hang, even
  // the printed DISPLAY is discarded.
  const Case cases[] = {
      {"both set", guard + "printf 'LANG=C\\nDISPLAY=:42\\nXAUTHORITY=/run/x/auth\\nHOME=/h\\n'\n",
       ":42", "/run/x/auth"},
      {"empty value ignored", guard + "printf 'DISPLAY=\\nXAUTHORITY=/a\\n'\n", ":7", "/a"},
      {"failure ignored", guard + "printf 'DISPLAY=:42\\n'\nexit 1\n", ":7", "<unset>"},
      {"hanging ignored", guard + "printf 'DISPLAY=:42\\n'\nexec sleep 30\n", ":7", "<unset>"},
  };
  // bin goes first on PATH so the fake systemctl shadows any real one.
  setenv("PATH", (bin.path() + ":" + savedPath).c_str(), 1);
  for (const Case& c : cases) {
    // Each case starts from DISPLAY=:7 and no XAUTHORITY.
    setenv("DISPLAY", ":7", 1);
    unsetenv("XAUTHORITY");
    writeFile(bin.file("systemctl"), "#!/bin/sh\n" + c.script);
    // The script must be executable for the PATH lookup to run it.
    chmod(bin.file("systemctl").c_str(), 0755);
    // 500ms bounds the wait; the hanging case sleeps 30s, so its output is abandoned when the time
    // runs out.
    refreshX11Env(500ms);
    EXPECT_EQ(env("DISPLAY"), c.display) << c.name;
    EXPECT_EQ(env("XAUTHORITY"), c.xauthority) << c.name;
  }
  auto restore = [](const char* k, const std::string& v) {
    if (v == "<unset>")
      unsetenv(k);
    else
      setenv(k, v.c_str(), 1);
  };
  restore("PATH", savedPath);
  restore("DISPLAY", savedDisplay);
  restore("XAUTHORITY", savedAuth);
}

TEST(ClipboardFileLists, ParseGnomeFiles) {
  TempDir d;
  const std::string dir = d.path();
  writeFile(dir + "/a b.txt", "12345");
  writeFile(dir + "/c", "");
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);

  struct Case {
    const char* name;
    std::string raw;
    std::vector<FileRef> want;
  };
  const std::vector<FileRef> ab = {{dir + "/a b.txt", 5}};
  const Case cases[] = {
      {"copy and URI", "copy\nfile://" + dir + "/a%20b.txt", ab},
      {"cut and plain path", "cut\n" + dir + "/a b.txt\n", ab},
      {"CRLF and blanks", "copy\r\n\r\n  file://" + dir + "/a%20b.txt \r\n\r\n", ab},
      {"host part ignored", "copy\nfile://localhost" + dir + "/a%20b.txt", ab},
      {"order kept, empty file kept",
       "copy\nfile://" + dir + "/c\nfile://" + dir + "/a%20b.txt",
       {{dir + "/c", 0}, {dir + "/a b.txt", 5}}},
      {"directories and missing skipped",
       "copy\nfile://" + dir + "/sub\nfile://" + dir + "/nope\n" + dir + "/sub/",
       {}},
      {"not a path", "copy\nrelative/a b.txt\nhttp://x/y\nfile:/" + dir + "/a%20b.txt", {}},
      {"bad escape", "copy\nfile://" + dir + "/a%2xb.txt", {}},
  };
  // Only existing regular files survive parsing, which is why the files are created first.
  for (const Case& c : cases) EXPECT_EQ(parseGnomeFiles(c.raw), c.want) << c.name;
}

TEST(ClipboardFileLists, UriAndPathConversions) {
  // uriToPath drops host, query and fragment, gives "" for a missing path, a bad escape or another
  // scheme, and passes a plain absolute path through.
  const std::pair<std::string, std::string> toPath[] = {
      {"file:///tmp/a%20b%3Fc", "/tmp/a b?c"},
      {"file://host/x/%E4%B8%96", "/x/世"},
      {"file:///tmp/a?query#frag", "/tmp/a"},
      {"/already/a path", "/already/a path"},
      {"file://", ""},
      {"file://hostonly", ""},
      {"file:///bad%zz", ""},
      {"file:///trunc%4", ""},
      {"ftp://x/y", ""},
      {"", ""},
  };
  for (const auto& [in, want] : toPath) EXPECT_EQ(uriToPath(in), want) << in;

  const std::pair<std::string, std::string> toURI[] = {
      {"/tmp/a b?.txt", "file:///tmp/a%20b%3F.txt"},
      {"/x/$&+,:;=@-_.~/Az09", "file:///x/$&+,:;=@-_.~/Az09"},
      {"/x/100%#[]", "file:///x/100%25%23%5B%5D"},
      {"/x/世", "file:///x/%E4%B8%96"},
      {"/x//y/./z/../w/", "file:///x/y/w"},
  };
  for (const auto& [in, want] : toURI) EXPECT_EQ(pathToURI(in), want) << in;

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A relative path is made absolute against the working directory before encoding, and the round
  // trip decodes the space back.
  EXPECT_EQ(uriToPath(pathToURI("rel name")), std::string(cwd) + "/rel name");
}

}  // namespace
}  // namespace fv::clipboard
