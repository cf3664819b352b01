/*
 * Builds small MP4 files in memory and checks how mp4::index_first moves the moov box in front of
 * the media data. The helpers nest byte vectors from the inside out, offset table first and moov
 * last, so sizes come out right and a test can then damage a chosen byte. After a move,
 * chunk_offsets reads the tables back by scanning raw bytes, while order and find go through
 * mp4::walk. Refused inputs are checked by their exact message, and the last test repeats the main
 * outcomes with files on disk.
 */
#include "melvark/video/mp4_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "test_util.h"

namespace melvark {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low bytes of v, most significant first, as MP4 stores its numbers: put(b, 258, 4)
// adds 0, 0, 1, 2. A value too large for the width loses its high bytes silently.
void put(Bytes& b, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Reads back what put wrote. The range isn't checked, so at + bytes must not exceed the size of b.
uint64_t get(const Bytes& b, std::size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The size field counts its own 8-byte header, so a 4-byte payload gives size 12. Exactly four
// characters of type are copied, leaving out the string's terminator.
Bytes box(const char* type, const Bytes& payload) {
  Bytes b;
  put(b, 8 + payload.size(), 4);
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The 64-bit size form: size field 1, then the size after the type.
Bytes box64(const char* type, const Bytes& payload) {
  Bytes b;
  put(b, 1, 4);
  b.insert(b.end(), type, type + 4);
  put(b, 16 + payload.size(), 8);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A chunk-offset table (`stco` with 4-byte entries, `co64` with 8).
Bytes offsets(const char* type, const std::vector<uint64_t>& entries) {
  // This width must match the one chunk_offsets picks for the same type, or the entries read back
  // are nonsense.
  const int width = std::string_view(type) == "co64" ? 8 : 4;
  Bytes payload;
  put(payload, 0, 4);  // version and flags
  put(payload, entries.size(), 4);
  for (uint64_t e : entries) put(payload, e, width);
  return box(type, payload);
}

// extra lands inside trak, ahead of mdia, which is where the refusal cases put an edit list. With
// a one-entry stco the table is 20 bytes and the four boxes around it add 32, so the track is 52.
Bytes track(const Bytes& table, const Bytes& extra = {}) {
  return box("trak", cat({extra, box("mdia", box("minf", box("stbl", table)))}));
}

// 16 bytes long, so a box placed right after it starts at offset 16 and the payload of a plain box
// there at 24.
const Bytes kFtyp = box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0});

// Steps of 7 wrap modulo 256 without repeating inside any 256 neighbouring bytes, so an offset
// that is wrong by less than 256 lands on a different value.
Bytes media(std::size_t n, uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// The chunk offsets of every `stco`/`co64` table found by scanning the index's bytes.
std::vector<uint64_t> chunk_offsets(const Bytes& file, const mp4::Box& moov) {
  std::vector<uint64_t> found;
  // Tries each byte as the start of a table: type at +4, count at +12, entries from +16. The bound
  // keeps the type and count inside the moov box; the entries are read on trust in the count, so
  // this suits only well-formed tables.
  for (std::size_t at = moov.offset; at + 16 <= moov.offset + moov.size; ++at) {
    const std::string type(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           file.begin() + static_cast<std::ptrdiff_t>(at + 8));
    if (type != "stco" && type != "co64") continue;
    const int width = type == "co64" ? 8 : 4;
    const uint64_t count = get(file, at + 12, 4);
    for (uint64_t i = 0; i < count; ++i) found.push_back(get(file, at + 16 + i * width, width));
  }
  return found;
}

// Lists top-level boxes only. If walk fails, the test is marked failed and the empty list makes
// the caller's comparison fail too.
std::vector<std::string> order(const Bytes& file) {
  Result<std::vector<mp4::Box>> boxes = mp4::walk(file);
  EXPECT_TRUE(boxes);
  std::vector<std::string> types;
  if (boxes)
    for (const mp4::Box& b : *boxes) types.emplace_back(b.type.data(), 4);
  return types;
}

mp4::Box find(const Bytes& file, std::string_view type) {
  Result<std::vector<mp4::Box>> boxes = mp4::walk(file);
  if (boxes)
    for (const mp4::Box& b : *boxes)
      if (b.is(type)) return b;
  // ADD_FAILURE is used because the ASSERT macros return void and can't stand in a function that
  // returns a value. The caller goes on with a default Box.
  ADD_FAILURE() << "no " << type;
  return {};
}

TEST(Mp4Index, MovedIndexStillPointsAtTheSameMediaBytes) {
  struct Case {
    const char* name;
    Bytes (*make_mdat)(const Bytes&);
    const char* table;
  };
  const Case cases[] = {
      {"32-bit mdat, stco", [](const Bytes& d) { return box("mdat", d); }, "stco"},
      {"64-bit size form mdat, stco", [](const Bytes& d) { return box64("mdat", d); }, "stco"},
      {"32-bit mdat, co64", [](const Bytes& d) { return box("mdat", d); }, "co64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = media(300, 3);
    const Bytes mdat = c.make_mdat(data);
    // The subtraction yields the header length of either size form: 8 bytes give a body at 24, 16
    // bytes give 32.
    const uint64_t body = kFtyp.size() + (mdat.size() - data.size());
    // Two tracks, three chunks: offsets into the media data as the muxer wrote them.
    const std::vector<uint64_t> first = {body, body + 100};
    const std::vector<uint64_t> second = {body + 250};
    const Bytes moov = box("moov", cat({box("mvhd", Bytes(100, 0)), track(offsets(c.table, first)),
                                        track(offsets(c.table, second))}));
    const Bytes file = cat({kFtyp, mdat, moov, box("free", Bytes(4, 0))});

    Result<Bytes> moved = mp4::index_first(file);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(order(*moved), (std::vector<std::string>{"ftyp", "moov", "mdat", "free"}));
    EXPECT_EQ(moved->size(), file.size());
    const std::vector<uint64_t> before = chunk_offsets(file, find(file, "moov"));
    const std::vector<uint64_t> after = chunk_offsets(*moved, find(*moved, "moov"));
    ASSERT_EQ(after.size(), 3u);
    for (std::size_t i = 0; i < after.size(); ++i) {
      // The media data slides back by the length of the moov box put before it. In the first case
      // that box is 224 bytes, so offset 24 becomes 248.
      EXPECT_EQ(after[i], before[i] + moov.size());
      EXPECT_EQ((*moved)[after[i]], file[before[i]]) << "chunk " << i;
      // A second probe inside the chunk. The last chunk starts 250 bytes into the data, so 290 is
      // still within its 300 bytes.
      EXPECT_EQ((*moved)[after[i] + 40], file[before[i] + 40]) << "chunk " << i;
    }
  }
}

TEST(Mp4Index, IndexAlreadyInFrontIsCopiedByteForByte) {
  const Bytes data = media(64, 9);
  const uint64_t start = kFtyp.size() + 8 + 8 + 16 + 8 * 3 + 8;
  const Bytes moov = box("moov", track(offsets("stco", {start})));
  const Bytes file = cat({kFtyp, moov, box("mdat", data)});
  const Bytes trailing = {1, 2, 3, 4, 5};  // shorter than a box header: belongs to no box

  Result<Bytes> copied = mp4::index_first(cat({file, trailing}));
  ASSERT_TRUE(copied) << copied.error();
  // The expected result is the file without the five trailing bytes: they are dropped, and the
  // offset table stays as it was.
  EXPECT_EQ(*copied, file);
}

TEST(Mp4Index, IndexRunningToTheEndGetsItsRealSizeWhenMoved) {
  const Bytes moov_body = track(offsets("stco", {kFtyp.size() + 8}));
  Bytes moov = box("moov", moov_body);
  moov[0] = moov[1] = moov[2] = moov[3] = 0;  // size 0: to the end of the file
  const Bytes file = cat({kFtyp, box("mdat", media(20, 1)), moov});
  Result<Bytes> moved = mp4::index_first(file);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(order(*moved), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  // The walked size must be the true 60 bytes. A size of 0 kept in front would make the index
  // swallow the mdat behind it.
  EXPECT_EQ(find(*moved, "moov").size, moov.size());
}

TEST(Mp4Index, Refusals) {
  const Bytes mdat = box("mdat", media(40, 5));
  // 20 below the 32-bit maximum, while the one-track index that moves is 60 bytes long, so the
  // shifted offset no longer fits a 4-byte entry.
  const uint64_t near_top = 0xFFFFFFFFull - 20;
  const Bytes table = offsets("stco", {16});
  struct Case {
    const char* name;
    Bytes file;
    std::string_view message;
  };
  const Case cases[] = {
      {"no index", cat({kFtyp, mdat}), mp4::kNoIndex},
      {"no media data", cat({kFtyp, box("moov", track(offsets("stco", {0})))}), mp4::kNoPictures},
      {"last box claims more than remains",
       [&] {
         Bytes f = cat({kFtyp, mdat, box("moov", track(offsets("stco", {16})))});
         // The moov header still claims 60 bytes while 57 remain.
         f.resize(f.size() - 3);
         return f;
       }(),
       mp4::kDamagedBox},
      {"box smaller than its header", cat({kFtyp, Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'}, mdat}),
       mp4::kDamagedBox},
      {"64-bit size form cut off", cat({kFtyp, Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0}}),
       mp4::kDamagedBox},
      {"32-bit offset pushed past 4 GiB",
       cat({kFtyp, mdat, box("moov", track(offsets("stco", {near_top})))}), mp4::kTooLarge},
      {"edit list, index moving",
       cat({kFtyp, mdat, box("moov", track(table, box("edts", box("elst", Bytes(8, 0)))))}),
       mp4::kEditList},
      {"edit list, index already in front",
       cat({kFtyp, box("moov", track(table, box("edts", Bytes{}))), mdat}), mp4::kEditList},
      {"bare elst in a track",
       cat({kFtyp, mdat, box("moov", track(table, box("elst", Bytes(4, 0))))}), mp4::kEditList},
      {"media data after the index", cat({kFtyp, mdat, box("moov", track(table)), mdat}),
       mp4::kDataAfterIndex},
      {"offset table longer than its box",
       [&] {
         Bytes t = offsets("stco", {16, 20});
         // Byte 15 is the low byte of the count, after 8 header bytes and 4 of version and flags.
         t[15] = 9;  // claims 9 entries, holds 2
         return cat({kFtyp, mdat, box("moov", track(t))});
       }(),
       mp4::kDamagedIndex},
      {"child box running past its parent",
       [&] {
         Bytes t = box("trak", box("mdia", Bytes(8, 0)));
         // Byte 11 is the low byte of mdia's size, which follows trak's 8-byte header; the true
         // size is 16.
         t[11] = 200;  // mdia claims 200 bytes
         return cat({kFtyp, mdat, box("moov", t)});
       }(),
       mp4::kDamagedIndex},
      {"child box smaller than a header",
       cat({kFtyp, mdat, box("moov", Bytes{0, 0, 0, 3, 't', 'r', 'a', 'k'})}), mp4::kDamagedIndex},
      {"offset table without room for its count",
       cat({kFtyp, mdat, box("moov", track(box("stco", Bytes(4, 0))))}), mp4::kDamagedIndex},
  };
  for (const Case& c : cases) {
    Result<Bytes> moved = mp4::index_first(c.file);
    ASSERT_FALSE(moved) << c.name;
    // The message tells where the damage lies: kDamagedBox for a top-level box, kDamagedIndex for
    // one inside moov.
    EXPECT_EQ(moved.error(), c.message) << c.name;
  }
}

TEST(Mp4Index, TheSame32BitOffsetIsShiftedInA64BitTable) {
  const uint64_t near_top = 0xFFFFFFFFull - 20;
  Bytes moov = box("moov", track(offsets("co64", {near_top})));
  // shift patches moov in place. The result is false here, where the track holds no edit list.
  Result<bool> edit = mp4::shift(moov, 1000);
  ASSERT_TRUE(edit) << edit.error();
  EXPECT_FALSE(*edit);
  // The single entry ends the table, and the table ends each box around it, so the entry is the
  // last 8 bytes of moov.
  EXPECT_EQ(get(moov, moov.size() - 8, 8), near_top + 1000);
}

TEST(Mp4Index, MediaDataAfterAnIndexInFrontNeedsNoPatching) {
  const Bytes mdat = box("mdat", media(16, 2));
  const Bytes file = cat({kFtyp, box("moov", track(offsets("stco", {40}))), mdat, mdat});
  // With moov already in front nothing moves, so a second mdat is accepted here, though Refusals
  // expects kDataAfterIndex when one mdat lies on each side of the index.
  Result<Bytes> copied = mp4::index_first(file);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, file);
}

TEST(Mp4Index, FilesOnDisk) {
  testing::TempDir dir;
  const Bytes good = cat({kFtyp, box("mdat", media(5000, 4)),
                          box("moov", track(offsets("stco", {kFtyp.size() + 8})))});
  const std::string source = dir.file("v.mp4.part");
  const std::string target = dir.file("v.mp4.part2");
  testing::write_file(source, good);

  ASSERT_TRUE(mp4::index_first(source, target));
  Result<Bytes> in_memory = mp4::index_first(good);
  ASSERT_TRUE(in_memory);
  EXPECT_EQ(testing::read_file(target), *in_memory) << "the file copy is the in-memory copy";
  EXPECT_EQ(testing::read_file(source), good) << "the source never changes";

  // A refusal writes nothing; a missing source gives the system's text.
  std::filesystem::remove(target);
  // The target was removed first, so its absence after the refusal shows that this call didn't
  // create it.
  testing::write_file(source, cat({kFtyp, box("mdat", media(10, 1))}));
  Status refused = mp4::index_first(source, target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), mp4::kNoIndex);
  EXPECT_FALSE(std::filesystem::exists(target));

  Status missing = mp4::index_first(dir.file("none.mp4"), target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  // The valid source is put back so that the missing target folder is the only reason left to
  // fail.
  testing::write_file(source, good);
  Status unwritable = mp4::index_first(source, dir.file("no-folder/x"));
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), "No such file or directory");
}

}  // namespace
}  // namespace melvark
