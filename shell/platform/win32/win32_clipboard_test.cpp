/*
 * Tests Win32ClipboardWriter two ways: against FakeClipboardApi, which records the order of calls
 * and fails the one it is told to, and against the real clipboard through a hidden window. The
 * fake tests check that each failure releases exactly what was already taken, that the placed
 * bytes, size, flags and format are right, and that an owner that is not a Windows window touches
 * nothing. The system tests check that a copy leaves no earlier item behind, and that a clipboard
 * held open by another thread fails at once and keeps its content.
 */
#include "win32_clipboard.h"

#include "system_clipboard_fixture.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tamber::win32 {
namespace {

using testing::put_text_and_marker;
using testing::read_clipboard;
using testing::widen;
using testing::Window;
using testing::marker_format;

// Records every call and fails the one it is told to.
class FakeClipboardApi final : public ClipboardApi {
 public:
  std::string failing;  // name of the call that fails, or empty
  std::vector<std::string> calls;
  void* owner = nullptr;
  unsigned alloc_flags = 0;
  std::size_t alloc_bytes = 0;
  unsigned format = 0;
  // Storage behind the one fake block; the handle handed out is this vector's address, so every
  // later call can check that it gets the same handle back.
  std::vector<unsigned char> buffer;
  std::vector<unsigned char> placed;  // the block's bytes when it was placed

  bool open(void* owner_window) override {
    calls.push_back("open");
    owner = owner_window;
    return failing != "open";
  }
  void* alloc(unsigned flags, std::size_t bytes) override {
    calls.push_back("alloc");
    alloc_flags = flags;
    alloc_bytes = bytes;
    if (failing == "alloc") return nullptr;
    // Poisoned, so a missing terminator or short copy shows.
    buffer.assign(bytes, 0xAB);
    return block();
  }
  void* lock(void* b) override {
    calls.push_back("lock");
    EXPECT_EQ(b, block());
    return failing == "lock" ? nullptr : buffer.data();
  }
  void unlock(void* b) override {
    calls.push_back("unlock");
    EXPECT_EQ(b, block());
  }
  bool empty() override {
    calls.push_back("empty");
    return failing != "empty";
  }
  bool set_data(unsigned f, void* b) override {
    calls.push_back("set_data");
    EXPECT_EQ(b, block());
    format = f;
    // Captured at hand-over, so the test sees the bytes exactly as the writer left them.
    placed = buffer;
    return failing != "set_data";
  }
  void free(void* b) override {
    calls.push_back("free");
    EXPECT_EQ(b, block());
  }
  void close() override { calls.push_back("close"); }

 private:
  void* block() { return &buffer; }
};

// Only its address is used, as a non-null owner window; its value is never read.
int owner_dummy;
const NativeHandle win32_owner{NativeHandle::Kind::win32, &owner_dummy};
constexpr const char* link = "http://127.0.0.1:8080/#join=Ab9_-cDEfghijKLMNopqrsTUVwxyz012";

struct SequenceCase {
  const char* failing;
  std::vector<std::string> calls;
};

class ClipboardSequenceTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(ClipboardSequenceTest, FailureReleasesWhatWasTakenAndReportsUnavailable) {
  FakeClipboardApi api;
  api.failing = GetParam().failing;
  Win32ClipboardWriter writer(api);
  const Status status = writer.write_text(win32_owner, link);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "clipboard_unavailable");
  EXPECT_EQ(api.calls, GetParam().calls);
}

// Each case lists the calls up to the failing one, then the releases: free only after alloc
// succeeded, close only after open succeeded.
INSTANTIATE_TEST_SUITE_P(
    EachStep, ClipboardSequenceTest,
    ::testing::Values(
        // Nothing was opened, so nothing is closed, and there is no second try.
        SequenceCase{"open", {"open"}},
        SequenceCase{"alloc", {"open", "alloc", "close"}},
        SequenceCase{"lock", {"open", "alloc", "lock", "free", "close"}},
        SequenceCase{"empty", {"open", "alloc", "lock", "unlock", "empty", "free", "close"}},
        SequenceCase{"set_data",
                     {"open", "alloc", "lock", "unlock", "empty", "set_data", "free", "close"}}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.failing); });

TEST(ClipboardSequence, SuccessHandsTheBlockToTheSystemAndCloses) {
  FakeClipboardApi api;
  Win32ClipboardWriter writer(api);
  ASSERT_TRUE(writer.write_text(win32_owner, link));
  // No free on success: once set_data succeeds the block is the system's.
  EXPECT_EQ(api.calls, (std::vector<std::string>{"open", "alloc", "lock", "unlock", "empty",
                                                 "set_data", "close"}));
  EXPECT_EQ(api.owner, &owner_dummy);
  // These match gmem_moveable and cf_unicodetext.
  EXPECT_EQ(api.alloc_flags, 2u);
  EXPECT_EQ(api.format, 13u);
  const std::size_t chars = std::strlen(link);
  // For n ASCII characters: n UTF-16 units plus one terminating unit, two bytes each, so 2 * (n +
  // 1).
  EXPECT_EQ(api.alloc_bytes, 2 * (chars + 1));
  std::vector<unsigned char> expected;
  // Each ASCII character becomes its byte followed by a zero high byte (little-endian).
  for (std::size_t i = 0; i < chars; ++i) {
    expected.push_back(static_cast<unsigned char>(link[i]));
    expected.push_back(0);
  }
  expected.push_back(0);
  expected.push_back(0);
  EXPECT_EQ(api.placed, expected);
}

TEST(ClipboardSequence, NonAsciiTextIsLittleEndianUtf16WithSurrogates) {
  FakeClipboardApi api;
  Win32ClipboardWriter writer(api);
  // "Я" is U+042F; U+1F600 needs the surrogate pair D83D DE00.
  ASSERT_TRUE(writer.write_text(win32_owner, "\xD0\xAF\xF0\x9F\x98\x80"));
  // One unit for the first character, two for the surrogate pair and one terminator: 4 units, 8
  // bytes.
  EXPECT_EQ(api.alloc_bytes, 8u);
  EXPECT_EQ(api.placed, (std::vector<unsigned char>{0x2F, 0x04, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
}

TEST(ClipboardSequence, OwnerThatIsNoWindowsWindowTouchesNothing) {
  int other;
  // The owners cover a wrong kind (none, gtk) and a win32 kind with no window.
  const NativeHandle owners[] = {
      {NativeHandle::Kind::none, &other},
      {NativeHandle::Kind::gtk, &other},
      {NativeHandle::Kind::win32, nullptr},
  };
  for (const NativeHandle& owner : owners) {
    FakeClipboardApi api;
    Win32ClipboardWriter writer(api);
    const Status status = writer.write_text(owner, link);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "clipboard_unavailable");
    EXPECT_TRUE(api.calls.empty());
  }
}

TEST(ToUtf16, IllFormedInputBecomesReplacementCharacters) {
  EXPECT_EQ(to_utf16(""), u"");
  // The invalid byte becomes a single replacement unit, and the characters on either side survive.
  EXPECT_EQ(to_utf16("a\xFF" "b"), u"a\uFFFDb");
}

// --- The system's clipboard ------------------------------------------------

TEST(SystemClipboard, CopiedLinkIsTheOnlyItemExactlyAsGiven) {
  Window owner;
  ASSERT_NE(owner.get(), nullptr) << "CreateWindowEx failed: " << GetLastError();
  // Seeds the clipboard with earlier text and the marker format, so that it shows whether any
  // earlier item survives.
  put_text_and_marker(owner.get(), L"earlier content");
  Win32ClipboardWriter writer;
  ASSERT_TRUE(writer.write_text(owner.native(), link));

  EXPECT_EQ(GetClipboardOwner(), owner.get());
  const auto read = read_clipboard(owner.get());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, widen(link));
  EXPECT_EQ(read->bytes_after_text, 0u);
  // The system may offer the text in its derived forms (ANSI, OEM, locale),
  // but nothing of the earlier items may survive.
  EXPECT_TRUE(read->has(CF_UNICODETEXT));
  for (UINT f : read->formats) {
    EXPECT_TRUE(f == CF_UNICODETEXT || f == CF_TEXT || f == CF_OEMTEXT || f == CF_LOCALE)
        << "format " << f;
  }
}

TEST(SystemClipboard, HeldOpenElsewhereFailsAtOnceAndKeepsTheOldContent) {
  Window owner;
  ASSERT_NE(owner.get(), nullptr) << "CreateWindowEx failed: " << GetLastError();
  put_text_and_marker(owner.get(), L"earlier content");

  // `opened` makes sure the holder has the clipboard open before the write; `release` keeps it
  // open until the write has returned.
  std::promise<bool> opened;
  std::promise<void> release;
  std::thread holder([&] {
    const bool ok = OpenClipboard(nullptr) != 0;
    opened.set_value(ok);
    release.get_future().wait();
    if (ok) CloseClipboard();
  });
  const bool holder_opened = opened.get_future().get();

  Win32ClipboardWriter writer;
  const Status status = writer.write_text(owner.native(), link);
  // Released and joined before any ASSERT, since a failing ASSERT returns early and destroying a
  // joinable std::thread terminates the program.
  release.set_value();
  holder.join();

  ASSERT_TRUE(holder_opened);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "clipboard_unavailable");
  const auto read = read_clipboard(owner.get());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, L"earlier content");
  EXPECT_TRUE(read->has(marker_format()));
}

}  // namespace
}  // namespace tamber::win32
