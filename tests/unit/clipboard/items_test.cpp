#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/util.h"
#include "clipboard/clipboard.h"
#include "clipboard/dedup.h"
#include "png_fixtures.h"

namespace fv::clipboard {
namespace {

using namespace std::chrono_literals;
namespace fx = fv::clipboard::testing;

// Hashes travel between machines, so these are fixed values (computed independently of this
// code) rather than whatever the implementation happens to produce.
TEST(ClipboardContentHash, KnownVectors) {
  EXPECT_EQ(hashPayload("text", std::string_view("abc")),
            "sha256:913e2cec540f72fbae8c1ce3c2e393214917f26b602bd937e7b0d1afa11fce12");
  EXPECT_EQ(NewTextItem("abc").Hash, hashPayload("text", std::string_view("abc")));
  // An empty text still hashes: "text" and the zero byte alone.
  EXPECT_EQ(NewTextItem("").Hash,
            "sha256:619be496336510a6ba6d293cf53b436b7eb7c09dd209989264c663420e7dbcde");
  // The type is part of the input.
  EXPECT_EQ(NewImageItem(Bytes{'a', 'b', 'c'}).Hash,
            "sha256:f649da9b024748c32c69dede1344cae6997904beda13dc86bb50dc218486ae8d");

  EXPECT_EQ(hashFiles({{"/x/abc", 3}}),
            "sha256:a0af28bbc671d4389fd23d1c400686149fb7693357b0060ff58f9ebe3669fffc");
  EXPECT_EQ(NewFilesItem({{"/somewhere/else/abc", 3}}).Hash,
            "sha256:a0af28bbc671d4389fd23d1c400686149fb7693357b0060ff58f9ebe3669fffc");
  // Several files: sorted keys with length prefixes, negative and large sizes, non-ASCII and
  // duplicate base names.
  const std::string many =
      "sha256:b18dc4166dd1d00d17b2816d878634c481be06951476e17bb91dab4dd086f563";
  EXPECT_EQ(hashFiles({{"/home/u/b.txt", 10},
                       {"/tmp/a.txt", -1},
                       {"/d/日本.png", 123456789012},
                       {"/e/a.txt", 2}}),
            many);
  EXPECT_EQ(
      hashFiles(
          {{"/e/a.txt", 2}, {"/d/日本.png", 123456789012}, {"/cache/x/a.txt", -1}, {"/b.txt", 10}}),
      many);
  EXPECT_EQ(hashFiles({}),
            "sha256:a2df60d00da1638390dae83167367c3c5001f64127d23d512ae832c68a833f24");
}

TEST(ClipboardFileRef, NameIsTheLastPathElement) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/report.pdf", "report.pdf"},
      {"/home/u/dir/", "dir"},
      {"/", "/"},
      {"//", "/"},
      {"", "."},
      {"plain", "plain"},
      {"/a b/c d", "c d"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ((FileRef{path, 0}.Name()), name) << path;
}

TEST(ClipboardClipItem, ConstructorsPayloadAndFromPayload) {
  ClipItem t = NewTextItem("héllo");
  EXPECT_EQ(t.Type, "text");
  EXPECT_EQ(t.Payload(), (Bytes{'h', 0xc3, 0xa9, 'l', 'l', 'o'}));
  EXPECT_TRUE(t.Image.empty());

  ClipItem img = NewImageItem(Bytes{1, 2, 3});
  EXPECT_EQ(img.Type, "image");
  EXPECT_EQ(img.Payload(), (Bytes{1, 2, 3}));
  EXPECT_TRUE(img.Text.empty());

  ClipItem f = NewFilesItem({{"/a/x", 1}, {"/b/y", 2}});
  EXPECT_EQ(f.Type, "files");
  EXPECT_TRUE(f.Payload().empty());
  ASSERT_EQ(f.Files.size(), 2u);
  EXPECT_EQ(f.Files[1].Path, "/b/y");

  // Rebuilt items keep the sender's hash, never a recomputed one.
  ClipItem rf = FromPayload("files", std::string_view("body"), "sha256:given");
  EXPECT_EQ(rf.Type, "files");
  EXPECT_EQ(rf.Text, "body");
  EXPECT_TRUE(rf.Files.empty());
  EXPECT_EQ(rf.Hash, "sha256:given");

  ClipItem ri = FromPayload("image", Bytes{9, 8}, "h");
  EXPECT_EQ(ri.Image, (Bytes{9, 8}));
  EXPECT_TRUE(ri.Text.empty());
  EXPECT_EQ(ri.Payload(), (Bytes{9, 8}));

  ClipItem rx = FromPayload("rich", std::string_view("<b>"), "h2");
  EXPECT_EQ(rx.Type, "rich");
  EXPECT_EQ(rx.Text, "<b>");
  EXPECT_EQ(FromPayload("text", t.Payload(), t.Hash), t);
}

// A clock the tests move by hand.
struct FakeClock {
  IgnoreSet::TimePoint t = IgnoreSet::TimePoint(std::chrono::seconds(1'700'000'000));
  IgnoreSet::NowFunc fn() {
    return [this] { return t; };
  }
};

TEST(ClipboardIgnoreSet, TakeSwallowsOneEchoWithinTheLifetime) {
  FakeClock clk;
  IgnoreSet s(5s, clk.fn());
  const auto t0 = clk.t;
  s.Add("h");
  clk.t = t0 + 4s;
  EXPECT_TRUE(s.Contains("h"));
  EXPECT_TRUE(s.Contains("h")) << "Contains must not consume";
  EXPECT_TRUE(s.Take("h"));
  EXPECT_FALSE(s.Take("h")) << "a second Take must fail";

  // An expired entry is refused, and Take removes it: going back in time does not revive it.
  s.Add("old");
  clk.t += 6s;
  EXPECT_FALSE(s.Contains("old"));
  EXPECT_FALSE(s.Take("old"));
  clk.t -= 6s;
  EXPECT_FALSE(s.Contains("old"));

  // The expiry instant itself still counts.
  s.Add("edge");
  clk.t += 5s;
  EXPECT_TRUE(s.Contains("edge"));
  EXPECT_TRUE(s.Take("edge"));
}

TEST(ClipboardIgnoreSet, AddRenewsAndSweepsExpiredEntries) {
  FakeClock clk;
  IgnoreSet s(5s, clk.fn());
  const auto t0 = clk.t;
  s.Add("a");
  clk.t = t0 + 4s;
  s.Add("a");  // renewed until t0 + 9s
  clk.t = t0 + 8s;
  EXPECT_TRUE(s.Contains("a"));

  s.Add("b");        // at t0 + 8s
  clk.t = t0 + 20s;  // both expired
  s.Add("c");        // sweeps a and b
  clk.t = t0 + 8s;
  EXPECT_FALSE(s.Contains("a"));
  EXPECT_FALSE(s.Contains("b"));
}

TEST(ClipboardIgnoreSet, RealClockDefault) {
  IgnoreSet s = NewIgnoreSet(5s);
  s.Add("x");
  EXPECT_TRUE(s.Contains("x"));
  EXPECT_TRUE(s.Take("x"));
  EXPECT_FALSE(s.Contains("x"));
}

std::string manualPixelHash(const fx::Picture& p) {
  Bytes in = {'i', 'm', 'g', 'p', 'x', 0};
  for (uint32_t v : {p.w, p.h})
    for (int s = 24; s >= 0; s -= 8) in.push_back(uint8_t(v >> s));
  in.insert(in.end(), p.rgba.begin(), p.rgba.end());
  const auto d = Sha256(in.data(), in.size());
  return "sha256:" + HexLower(d.data(), d.size());
}

TEST(ClipboardImagePixelHash, SamePicturesInDifferentEncodingsAgree) {
  const fx::Picture opaque = fx::SamplePicture(false);
  const Bytes rgba = fx::EncodeRGBA8(opaque);
  const Bytes pal = fx::EncodePalette(opaque);
  const Bytes rgb = fx::EncodeRGB8(opaque);
  ASSERT_NE(rgba, pal);

  const auto h = ImagePixelHash(rgba);
  ASSERT_TRUE(h.has_value());
  // The digest input is "imgpx", a zero byte, w and h big-endian, then plain RGBA.
  EXPECT_EQ(*h, manualPixelHash(opaque));
  EXPECT_EQ(ImagePixelHash(pal), h);
  EXPECT_EQ(ImagePixelHash(rgb), h);
  EXPECT_NE(NewImageItem(rgba).Hash, NewImageItem(pal).Hash);

  // Partial alpha stays straight (not premultiplied), also through a palette's tRNS.
  const fx::Picture translucent = fx::SamplePicture(true);
  const auto ht = ImagePixelHash(fx::EncodeRGBA8(translucent));
  ASSERT_TRUE(ht.has_value());
  EXPECT_EQ(*ht, manualPixelHash(translucent));
  EXPECT_EQ(ImagePixelHash(fx::EncodePalette(translucent)), ht);
  EXPECT_NE(ht, h);
}

TEST(ClipboardImagePixelHash, PixelBoundAndBadInput) {
  // Exactly 36,000,000 pixels is hashed.
  EXPECT_TRUE(ImagePixelHash(fx::EncodeGray1(6000, 6000)).has_value());

  struct Case {
    const char* name;
    Bytes png;
  };
  const Case refused[] = {
      {"one row too many", fx::EncodeGray1(6000, 6001)},
      {"one pixel too many", fx::EncodeGray1(36'000'001, 1)},
      // 2^32 pixels: a 32-bit product would wrap to zero and slip through.
      {"header 65536x65536", fx::HeaderOnly(65536, 65536)},
      {"zero width", fx::HeaderOnly(0, 10)},
      {"header but no image data", fx::HeaderOnly(4, 4)},
      {"not a PNG", Bytes{'h', 'e', 'l', 'l', 'o'}},
      {"empty", Bytes{}},
  };
  for (const Case& c : refused) EXPECT_FALSE(ImagePixelHash(c.png).has_value()) << c.name;

  Bytes truncated = fx::EncodeRGBA8(fx::SamplePicture(false));
  truncated.resize(truncated.size() - 30);
  EXPECT_FALSE(ImagePixelHash(truncated).has_value());
}

}  // namespace
}  // namespace fv::clipboard
