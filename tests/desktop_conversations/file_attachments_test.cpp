// Attachment records for dropped or chosen files: the checks of the path
// list, the order, the identifiers and the PNG previews.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "appearance_images/image_codec.h"
#include "appearance_images/image_fixtures.h"
#include "common/temp_folder.h"
#include "desktop_conversations/file_attachments.h"
#include "support/random.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::TempFolder;
using testing::write_file;

class FileAttachments : public ::testing::Test {
 protected:
  // Records carry resolved paths. Resolving the root too keeps the expected paths equal to them
  // when the temporary folder itself lies behind a link.
  fs::path root() const { return fs::canonical(temp_.path()); }
  // Makes the parent folders as needed, so a name such as "many/100.txt" works, and returns the
  // path below the resolved root.
  fs::path put(const std::string& name, const std::string& bytes = "text") {
    fs::path path = root() / name;
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
    return path;
  }
  Result<ordered_json> inspect(const std::vector<fs::path>& paths, std::string_view journey = "alpha") {
    return inspect_file_attachments_at(journey, paths);
  }

  TempFolder temp_;
};

TEST_F(FileAttachments, IdentifiersHashTheJourneyIdAsSent) {
  // The fixed value pins the way the id is derived, "file-" and 24 hexadecimal digits, so an
  // accidental change of the hash or its input shows up. The file need not exist: the id depends
  // on the two strings alone.
  EXPECT_EQ(file_attachment_id("alpha", "/tmp/plan.md"), "file-4784f9aa09130d9d929b365d");

  const fs::path file = put("plan.md");
  // The blanks around the id are neither trimmed nor refused. They stay in the record and go into
  // the hash, so "alpha" and "  alpha  " give different identifiers for one file.
  Result<ordered_json> padded = inspect({file}, "  alpha  ");
  ASSERT_TRUE(padded.ok()) << padded.error();
  const ordered_json& record = padded->at("attachments").at(0);
  EXPECT_EQ(record["journeyId"], "  alpha  ");
  EXPECT_EQ(record["attachmentId"], file_attachment_id("  alpha  ", file.string()));
  EXPECT_NE(record["attachmentId"], file_attachment_id("alpha", file.string()));

  // The same file again gives the same identifier.
  Result<ordered_json> again = inspect({file}, "  alpha  ");
  EXPECT_EQ(again->at("attachments").at(0)["attachmentId"], record["attachmentId"]);
}

// One unfit path refuses the entire list: most rows put the valid a.txt first, and still no record
// comes back.
TEST_F(FileAttachments, RefusesAnUnfitListWhole) {
  const fs::path a = put("a.txt");
  fs::create_directories(root() / "folder");
  fs::create_symlink(a, root() / "link-to-a");
  // The explicit length keeps the zero byte and what follows it. Built from the literal alone, the
  // string would end at "al", an acceptable id.
  const std::string blank_with_zero("al\0pha", 6);
  struct Case {
    const char* name;
    std::string journey;
    std::vector<fs::path> paths;
    std::string error;
  };
  // These paths are relative and all the same, so they would also break later rules. Getting the
  // message about the number shows that the count is judged first.
  const std::vector<fs::path> thirty_three(33, fs::path("not/even/absolute"));
  // Uniqueness is judged on resolved paths, so a link to a.txt and a detour through "folder/.."
  // both count as a.txt again. The path with a zero byte needs its own refusal: system calls stop
  // at the zero and would find the existing a.txt.
  const Case cases[] = {
      {"blank Journey id", " \t\n", {a}, "Journey id is required for file attachment selection."},
      {"empty Journey id", "", {a}, "Journey id is required for file attachment selection."},
      {"zero byte in the Journey id", blank_with_zero, {a}, "Journey id is required for file attachment selection."},
      {"33 paths, before any is looked at", "alpha", thirty_three, "Attach no more than 32 files to one message."},
      {"relative path", "alpha", {a, "a.txt"}, "Dropped file paths must be absolute."},
      {"missing file", "alpha", {root() / "missing.txt"}, "Could not resolve a selected file."},
      {"zero byte in a path",
       "alpha",
       {fs::path(a.string() + std::string("\0x", 2))},
       "Could not resolve a selected file."},
      {"the same file twice", "alpha", {a, a}, "Selected file paths must be unique."},
      {"directly and through a link", "alpha", {a, root() / "link-to-a"}, "Selected file paths must be unique."},
      {"through a dot-dot", "alpha", {a, root() / "folder" / ".." / "a.txt"}, "Selected file paths must be unique."},
      {"a folder", "alpha", {a, root() / "folder"}, "Only regular files can be attached."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ordered_json> result = inspect(c.paths, c.journey);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
  if (::geteuid() != 0) {  // root reads through any permission
    fs::create_directories(root() / "closed");
    const fs::path inside = put("closed/inside.txt");
    // Without search permission on the folder, the file inside cannot be resolved even though it
    // exists, and the message is the same as for a missing file.
    fs::permissions(root() / "closed", fs::perms::none);
    EXPECT_EQ(inspect({inside}).error(), "Could not resolve a selected file.");
    // The owner's permissions come back because inside.txt could not be removed from a closed
    // folder.
    fs::permissions(root() / "closed", fs::perms::owner_all);
  }
}

TEST_F(FileAttachments, AttachesInComponentOrderWithOneSelectionTime) {
  std::vector<fs::path> paths;
  // With the three files below this makes 32, exactly the most one message may carry.
  for (int i = 0; i < 29; ++i) paths.push_back(put("many/" + std::to_string(100 + i) + ".txt"));
  const fs::path dash = put("a-b", "12345");
  const fs::path slash = put("a/c");
  const fs::path target = put("real/target.md", "# plan");
  // The link is attached as its target: the last record below has the path and the display name of
  // real/target.md, not shortcut.md.
  fs::create_symlink(target, root() / "shortcut.md");
  paths.push_back(dash);
  paths.push_back(slash);
  paths.push_back(root() / "shortcut.md");
  ASSERT_EQ(paths.size(), 32u);

  Result<ordered_json> result = inspect(paths);
  ASSERT_TRUE(result.ok()) << result.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : result->items()) keys.push_back(key);
  // The order of the members is part of what is checked, which works because ordered_json keeps
  // the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "maxFiles", "attachments"}));
  EXPECT_EQ((*result)["schemaVersion"], "0.2.0");
  EXPECT_EQ((*result)["maxFiles"], 32);
  const ordered_json& attachments = (*result)["attachments"];
  ASSERT_EQ(attachments.size(), 32u);
  // "a" sorts before "a-b" by components, though "/" sorts after "-" as a byte.
  EXPECT_EQ(attachments[0]["absolutePath"], slash.string());
  EXPECT_EQ(attachments[1]["absolutePath"], dash.string());
  EXPECT_EQ(attachments[31]["absolutePath"], target.string());
  EXPECT_EQ(attachments[31]["displayName"], "target.md");

  // The second record is "a-b", whose five bytes give the expected sizeBytes.
  const ordered_json& first = attachments[1];
  std::vector<std::string> members;
  for (const auto& [key, value] : first.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"schemaVersion", "attachmentId", "journeyId", "absolutePath",
                                               "displayName", "sizeBytes", "selectedAt", "kind"}));
  EXPECT_EQ(first["schemaVersion"], "0.2.0");
  EXPECT_EQ(first["displayName"], "a-b");
  EXPECT_EQ(first["sizeBytes"], 5);
  EXPECT_EQ(first["kind"], "file");
  // For a plain file the thumbnail member is left out, not set to null.
  EXPECT_FALSE(first.contains("thumbnail"));
  const std::string selected = first["selectedAt"];
  EXPECT_EQ(selected.size(), 24u);  // 2026-12-16T10:00:00.000Z
  EXPECT_EQ(selected.back(), 'Z');
  // The time is taken once for the whole list, so files selected together can be recognised as
  // such.
  for (const auto& attachment : attachments) EXPECT_EQ(attachment["selectedAt"], selected);

  // An empty list is not an error; it gives the usual frame with no attachments.
  Result<ordered_json> none = inspect({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->dump(), R"({"schemaVersion":"0.2.0","maxFiles":32,"attachments":[]})");
}

// The thumbnail's PNG, decoded back.
PixelImage decoded_thumbnail(const ordered_json& thumbnail) {
  const std::string url = thumbnail["dataUrl"];
  const std::string prefix = "data:image/png;base64,";
  // The checks in this helper are EXPECT rather than ASSERT, because ASSERT can only be used in
  // functions that return void.
  EXPECT_EQ(url.substr(0, prefix.size()), prefix);
  Result<std::string> png = base64_decode(url.substr(prefix.size()));
  EXPECT_TRUE(png.ok());
  EXPECT_EQ(sniff_image_format(*png), ImageFormat::Png);
  Result<PixelImage> image = decode_image(*png, ImageFormat::Png, DecodeLimits{1u << 20, 0}, nullptr);
  EXPECT_TRUE(image.ok()) << image.error();
  // An image that does not decode comes back empty, so the caller's size comparisons fail too and
  // the test goes on to its next case.
  return image.ok() ? std::move(*image) : PixelImage{};
}

TEST_F(FileAttachments, PreviewsEveryDecodableFormatWithinTheSquare) {
  // Diagonal stripes over a row of `width` pixels of up to four samples.
  auto stripes = [](uint32_t width) -> testing::RowFill {
    // width is captured by value because the inner function outlives this call. It writes width *
    // 4 bytes whatever the format, so the row buffer must hold that many. Values wrap at 256: x =
    // 30 and y = 10 give 280, stored as 24.
    return [width](uint32_t y, uint8_t* row) {
      for (uint32_t x = 0; x < width * 4; ++x) row[x] = static_cast<uint8_t>((x + y) * 7);
    };
  };
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t width, height;  // 0: no thumbnail
  };
  // The longer side becomes 256, enlarging small images too, and the other follows in proportion,
  // rounded to the nearest pixel: 400 * 256 / 600 = 170.7 gives 171, 100 * 256 / 300 = 85.3 gives
  // 85 and 3 * 256 / 700 = 1.1 gives 1.
  const Case cases[] = {
      {"wide.png", testing::solid_png(1000, 500), 256, 128},
      {"icon.png", testing::solid_png(16, 16), 256, 256},
      {"tall.png", testing::solid_png(3, 700), 1, 256},
      {"photo.jpg", testing::make_jpeg(600, 400, false, stripes(600)), 256, 171},
      {"grey.jpg", testing::make_jpeg(20, 40, true, stripes(20)), 128, 256},
      {"picture.webp", testing::make_webp(300, 100, true, stripes(300)), 256, 85},
      {"anim.gif", testing::make_gif(50, 100), 128, 256},
      {"scan.tiff", testing::make_tiff(512, 256), 256, 128},
      {"old.bmp", testing::make_bmp24(10, 10), 256, 256},
      // The content decides first; the name only when the content is unknown.
      {"photo.dat", testing::solid_png(64, 32), 256, 128},
      {"photo.png", "just some text, not an image", 0, 0},
      {"header-only.png", testing::png_header_only(100, 100, 2, 8), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = put(c.name, c.bytes);
    Result<ordered_json> result = inspect({file});
    ASSERT_TRUE(result.ok()) << result.error();
    const ordered_json& record = (*result)["attachments"][0];
    // An image that cannot be decoded does not fail the request. The file is still attached, only
    // as a plain file without a preview.
    if (c.width == 0) {
      EXPECT_EQ(record["kind"], "file");
      EXPECT_FALSE(record.contains("thumbnail"));
      continue;
    }
    ASSERT_EQ(record["kind"], "image");
    const ordered_json& thumbnail = record["thumbnail"];
    std::vector<std::string> members;
    for (const auto& [key, value] : thumbnail.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"schemaVersion", "mediaType", "dataUrl", "width", "height"}));
    EXPECT_EQ(thumbnail["schemaVersion"], "0.1.0");
    EXPECT_EQ(thumbnail["mediaType"], "image/png");
    EXPECT_EQ(thumbnail["width"], c.width);
    EXPECT_EQ(thumbnail["height"], c.height);
    // Decoding the preview shows that the PNG really has the size its record declares.
    PixelImage png = decoded_thumbnail(thumbnail);
    EXPECT_EQ(png.width, c.width);
    EXPECT_EQ(png.height, c.height);
  }
}

TEST_F(FileAttachments, NoPreviewPastTheSizeOrPixelBounds) {
  // A whole, valid image of 25,000,000 pixels gets none; 20,000,000 pass.
  const fs::path big = put("big.png", testing::solid_png(5000, 5000, 0));
  EXPECT_FALSE(attachment_thumbnail(big, fs::file_size(big)));
  // 20000 * 1000 is exactly 20,000,000 pixels, so the bound itself is allowed. The short side
  // becomes 1000 * 256 / 20000 = 12.8, rounded to 13.
  const fs::path edge = put("edge.png", testing::solid_png(20000, 1000, 0));
  std::optional<ordered_json> at_bound = attachment_thumbnail(edge, fs::file_size(edge));
  ASSERT_TRUE(at_bound.has_value());
  EXPECT_EQ((*at_bound)["width"], 256);
  EXPECT_EQ((*at_bound)["height"], 13);

  // Over 52,428,800 bytes: attached as a file, whatever the content.
  std::string large = testing::solid_png(32, 32);
  // Zero bytes after a complete 32 by 32 PNG take the file one byte over 50 * 1024 * 1024. The
  // image itself is tiny, so only the file size can be what denies the preview.
  large.resize(52428801, '\0');
  const fs::path padded = put("padded.png", large);
  EXPECT_FALSE(attachment_thumbnail(padded, fs::file_size(padded)));
  Result<ordered_json> result = inspect({padded});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)["attachments"][0]["kind"], "file");
  // The size recorded is that of the whole file, padding included.
  EXPECT_EQ((*result)["attachments"][0]["sizeBytes"], 52428801);
  // The same bytes one short of the bound do get a preview (trailing bytes
  // after a PNG are ignored).
  large.resize(52428800);
  const fs::path at_size = put("at-size.png", large);
  EXPECT_TRUE(attachment_thumbnail(at_size, fs::file_size(at_size)));
}

}  // namespace
}  // namespace quillmar
