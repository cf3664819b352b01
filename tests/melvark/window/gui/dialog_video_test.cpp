// The Make-video box drawn headless: its presses in each stage become the App's calls, its rows
// write the choices, a chosen picture brings its position and note colour rows, the slider keys,
// the colour chooser, and the eyedropper's mapping from a point of the preview to the colour of
// the picture the video shows.
#include "melvark/window/gui/dialog_video.h"
#include "melvark/window/gui/dialog_frame.h"
#include "melvark/window/gui/picture_preview.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "melvark/window/app.h"
#include "melvark/window/app_fakes.h"
#include "melvark/window/gui/box_frames.h"
#include "melvark/window/gui/imgui_frame.h"
#include "melvark/live/osc_peer.h"
#include "melvark/window/window_keys.h"

namespace melvark::gui {
namespace {

namespace fs = std::filesystem;
using hand::Colour;

// A chooser that answers when the test says so; counts how often it was started.
template <class T>
struct FakeChooser {
  using State = typename dialogs::DialogReply<T>::State;
  // Shared with the reply handed to the App, so the test can answer later while the App holds only
  // its DialogReply. It is null until the first start().
  std::shared_ptr<State> state;
  // Counts real starts, which is how the tests prove that a click on the button while a chooser is
  // still open does not start another.
  int started = 0;
  std::optional<T> started_with;

  // Each start makes a new state, so answer() reaches the latest chooser only and an old answer
  // cannot show up in a new reply.
  dialogs::DialogReply<T> start() {
    ++started;
    state = std::make_shared<State>();
    return dialogs::DialogReply<T>(state);
  }
  // Needs an earlier start(), since it writes through the state made there. An empty value stands
  // for a chooser the user cancelled. The write is made under the state's own mutex, which belongs
  // to the type both ends share.
  void answer(std::optional<T> value) {
    std::lock_guard lock(state->mutex);
    state->answer = std::move(value);
  }
};

// A picture of two halves side by side (or one above the other), RGBA.
void write_png(const fs::path& path, int w, int h, bool split_across, std::array<std::uint8_t, 4> first,
               std::array<std::uint8_t, 4> second) {
  // The cast comes first so that the whole product is worked out in std::size_t and not in int.
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Integer division sets the border: a width of 300 gives columns 0 to 149 the first colour
      // and 150 to 299 the second. With an odd size the middle column or row goes to the second.
      const bool in_first = split_across ? x < w / 2 : y < h / 2;
      std::copy_n((in_first ? first : second).data(), 4, &px[(std::size_t(y) * w + x) * 4]);
    }
  // The stride is w * 4 bytes because rows are packed without padding. A failed ASSERT leaves only
  // this helper, so the calling test is marked as failed but runs on.
  ASSERT_TRUE(stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4)) << path;
}

// The last number is alpha. kClear is fully transparent, so whatever colour is seen there must
// come from what the picture is laid over.
constexpr std::array<std::uint8_t, 4> kRed{200, 30, 30, 255}, kBlue{30, 30, 200, 255},
    kGreen{40, 180, 60, 255}, kClear{0, 0, 0, 0};

// An App with a Make-video box whose slow or outside parts are replaced: the maker, the picture
// chooser and the colour chooser. A test calls open_box(), then settle(), and only then looks up
// places or clicks, because positions are known from what has been drawn.
struct VideoRig : melvark::testing::AppRig {
  std::unique_ptr<App> app;
  testing::ImGuiFrame frame;
  std::string midi;
  FakeChooser<fs::path> pictures;
  FakeChooser<dialogs::Rgb> colours;
  std::atomic<bool> cancelled{false};

  // Uses EXPECT because an ASSERT returns from its function, which a constructor does not allow.
  VideoRig() {
    auto started = start(args(OutputMode::Silent));
    EXPECT_TRUE(started) << started.error();
    app = std::move(started).value();
    // The file lies in the rig's own directory and is not created here, so a test can take its
    // mere existence as proof that the choices were stored.
    app->video_choices_file = dir.path() / "Quorline" / "video.json";
    // A maker that works until it is cancelled.
    app->video_seams.make = [this](VideoOrder, VideoProgress& progress) -> Result<VideoMade> {
      while (!progress.cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Reached only once the progress flag is raised. Until then the video stays in the making,
      // which lets a test look at that stage for as long as it needs.
      cancelled = true;
      return fail(std::string(kVideoCancelled));
    };
    midi = dir.file("Night Song.mid");
    melvark::testing::write_file(midi, melvark::testing::one_note_file());
  }

  // Opens the box for the rig's MIDI file. A preset, when given, changes the name in the tag row;
  // without one the request carries none.
  void open_box(std::optional<std::string> preset = std::nullopt) {
    VideoRequest r;
    r.midi = midi;
    r.title = "Night Song";
    r.preset = std::move(preset);
    r.folder = false;
    app->open_video(std::move(r));
    ASSERT_TRUE(app->video_dialog) << app->status;
    // The fakes can be set only after open_video(), as they live in the box which that call
    // creates. A test that opened the box a second time would have to set them again, so it should
    // go through this method.
    box().choosers.picture = [this](const dialogs::Kind&) { return pictures.start(); };
    box().choosers.colour = [this](dialogs::Rgb first) {
      colours.started_with = first;
      return colours.start();
    };
  }
  // Valid only while the App holds a box. After Cancel, or Close on a finished video, video_dialog
  // is empty and this must not be called.
  VideoBox& box() { return *app->video_dialog; }

  void draw() { testing::dispatch_frame(frame, *app); }
  void settle() { testing::settle(frame, [&] { draw(); }); }
  void click(Point p) {
    testing::click(frame, p, [&] { draw(); });
  }

  // Looks a control up by its exact label, quotes and ellipsis included. Empty means that the
  // control was not drawn, which the tests use to show that a row is absent.
  std::optional<Rect> place(std::string_view label) const {
    for (const Placed& p : video_places())
      if (p.label == label) return p.rect;
    return std::nullopt;
  }
  // A missing label is reported as a failure, and the point returned then lies off the screen, so
  // the click that follows cannot press some other control by chance.
  Point centre(std::string_view label) const {
    const std::optional<Rect> r = place(label);
    EXPECT_TRUE(r) << "no " << label << " drawn";
    return r ? Point{r->centre_x(), r->centre_y()} : Point{-100, -100};
  }
  void click(std::string_view label) { click(centre(label)); }

  // Finds the box by the start of its window name, among active windows only. Without an open box
  // the result is an empty rectangle.
  Rect box_rect() const {
    for (ImGuiWindow* w : GImGui->Windows)
      if (w->Active && std::string_view(w->Name).starts_with("over the sheet")) {
        return testing::points_rect(w);
      }
    return {};
  }
  // The n-th button of the bottom row, its labels in order.
  Point bottom_button(std::initializer_list<std::string_view> labels, std::size_t n) const {
    return testing::row_button(box_rect(), labels, n);
  }

  // A picture taken through the picture chooser.
  void choose(const fs::path& picture) {
    // The order matters: the click starts the chooser and so makes the state that the answer is
    // written to, and the frames drawn afterwards give the App the chance to take the answer up.
    click("Choose picture\u2026");
    pictures.answer(picture);
    settle();
  }
};

// Tells whether the video box is the dialog on show. That differs from video_dialog being set,
// which is about the box's own data.
bool box_open(const App& app) {
  return app.dialog && std::holds_alternative<live::VideoDialog>(*app.dialog);
}

// Each case gets a new rig, is brought to its stage, receives one click, and is then judged by
// what the App holds.
TEST(VideoBoxBody, PressesOfEachStage) {
  enum class Then { Making, Closed, SetAside, CancelAsked, Unchanged, Opened, NotShown };
  struct Case {
    const char* what;
    // The numbers follow the order of the alternatives in the box's stage variant, since the
    // Unchanged check compares them with stage.index(). Reordering the variant means renumbering
    // the cases.
    int stage;  // 0 Choosing, 1 Making, 2 Saved, 3 Failed
    std::vector<std::string_view> row;
    int button;  // -1: the sheet
    Then then;
  };
  const std::vector<std::string_view> choosing{"Make", "Cancel"};
  const std::vector<std::string_view> making{"Cancel video", "Close"};
  const std::vector<std::string_view> saved{"Open", "Show in folder", "Close"};
  const std::vector<std::string_view> failed{"Close"};
  const Case cases[] = {
      {"Make starts the video and the box stays", 0, choosing, 0, Then::Making},
      {"Cancel closes and stores the choices", 0, choosing, 1, Then::Closed},
      {"the sheet does nothing", 0, choosing, -1, Then::Unchanged},
      {"Cancel video asks the video to stop", 1, making, 0, Then::CancelAsked},
      {"Close while making sets the box aside", 1, making, 1, Then::SetAside},
      {"the sheet does nothing while making", 1, making, -1, Then::Unchanged},
      {"Open opens the saved video", 2, saved, 0, Then::Opened},
      {"Show in folder says why it could not", 2, saved, 1, Then::NotShown},
      {"Close after a saved video drops the box", 2, saved, 2, Then::Closed},
      {"the sheet does nothing after a saved video", 2, saved, -1, Then::Unchanged},
      {"Close after a failure drops the box", 3, failed, 0, Then::Closed},
  };
  // A path that does not exist, so that "Show in folder" has to fail. "Open" is unaffected,
  // because the rig only records the command that would be run.
  const fs::path video = fs::path("/nowhere") / "Night Song.mp4";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VideoRig rig;
    rig.open_box();
    rig.settle();
    // Making is reached by a real press so that a video is truly running for the later checks on
    // it. Saved and Failed are written into the box directly, as the fake maker never ends in
    // either.
    if (c.stage == 1) {
      rig.click(rig.bottom_button({"Make", "Cancel"}, 0));
      ASSERT_TRUE(std::holds_alternative<stage::Making>(rig.box().stage));
      rig.settle();
    } else if (c.stage == 2) {
      rig.box().stage = stage::Saved{video, "Saved the video."};
      rig.settle();
    } else if (c.stage == 3) {
      rig.box().stage = stage::Failed{"The encoder broke."};
      rig.settle();
    }
    // row_button() takes an initializer_list, which cannot be built from a vector at run time, so
    // each row length is spelled out. All labels are passed even for a single button, because a
    // button's place depends on the widths of those before it.
    auto at = [&](std::size_t n) {
      switch (c.row.size()) {
        case 1: return rig.bottom_button({c.row[0]}, n);
        case 2: return rig.bottom_button({c.row[0], c.row[1]}, n);
        default: return rig.bottom_button({c.row[0], c.row[1], c.row[2]}, n);
      }
    };
    // The point (20, 20) is near the screen's corner, outside the centred box, and so falls on the
    // dimmed sheet.
    rig.click(c.button < 0 ? Point{20, 20} : at(static_cast<std::size_t>(c.button)));
    switch (c.then) {
      case Then::Making:
        ASSERT_TRUE(box_open(*rig.app));
        EXPECT_TRUE(std::holds_alternative<stage::Making>(rig.box().stage));
        EXPECT_EQ(rig.app->status, "Making the video.");
        EXPECT_TRUE(rig.app->video);
        break;
      case Then::Closed:
        EXPECT_FALSE(rig.app->dialog.has_value());
        EXPECT_FALSE(rig.app->video_dialog);
        EXPECT_FALSE(rig.app->video_aside);
        // Only the Choosing stage is checked for stored choices. The other cases that close the
        // box start from a stage written in by hand, without Make having been pressed.
        if (c.stage == 0) {
          EXPECT_TRUE(fs::exists(*rig.app->video_choices_file)) << "Cancel stores the choices";
        }
        break;
      case Then::SetAside:
        EXPECT_FALSE(rig.app->dialog.has_value());
        // Closing during the making keeps the job: the dialog goes, while the video and the mark
        // that its box was set aside remain.
        EXPECT_TRUE(rig.app->video_aside);
        ASSERT_TRUE(rig.app->video);
        EXPECT_FALSE(rig.app->video->progress().cancel.load()) << "the video goes on";
        break;
      case Then::CancelAsked:
        ASSERT_TRUE(box_open(*rig.app));
        ASSERT_TRUE(rig.app->video);
        // The press only raises the flag that the maker polls. The box is still in its Making
        // stage right after it, so the user sees the request pending and not a box that vanished.
        EXPECT_TRUE(rig.app->video->progress().cancel.load());
        EXPECT_TRUE(std::holds_alternative<stage::Making>(rig.box().stage));
        break;
      case Then::Unchanged:
        ASSERT_TRUE(box_open(*rig.app));
        EXPECT_EQ(rig.box().stage.index(), static_cast<std::size_t>(c.stage));
        break;
      case Then::Opened:
        ASSERT_TRUE(box_open(*rig.app));
        // Comparing the whole list shows that exactly one command was run and that it was for this
        // video.
        EXPECT_EQ(rig.spawned, std::vector<std::string>{video.string()});
        break;
      case Then::NotShown:
        ASSERT_TRUE(box_open(*rig.app));
        EXPECT_EQ(rig.app->status, video.string() + " isn't there any more. The video is " +
                                       video.string() + ".");
        break;
    }
  }
}

// Follows the choices from click to file: every press changes the box's copy at once, and closing
// the box writes it out.
TEST(VideoBoxBody, ChoosingRowsWriteTheChoices) {
  VideoRig rig;
  rig.open_box();
  rig.settle();
  // A copy, not a reference, since the clicks below change the box's choices in place and the
  // check boxes are judged against their first state.
  const hand::Choices before = rig.box().choices;
  EXPECT_EQ(before.theme, ThemeName::Ambrell);
  EXPECT_FALSE(before.landscape);

  rig.click("Light");
  EXPECT_EQ(rig.box().choices.theme, ThemeName::Light);
  rig.click("Warm");
  EXPECT_EQ(rig.box().choices.theme, ThemeName::Warm);
  rig.click("Wide, for YouTube");
  EXPECT_TRUE(rig.box().choices.landscape);
  rig.click("Tall, for phones");
  EXPECT_FALSE(rig.box().choices.landscape);

  const std::string bar = "Show a progress bar at the top";
  const std::string tag = "Show \"Made with Corvane\" along the bottom";
  const std::string card = "Show \"Made with Corvane\" at the end, for 3 seconds";
  // Checked before any click, so that a changed wording fails here by name and not as a click that
  // hit nothing.
  for (const std::string& label : {bar, tag, card}) ASSERT_TRUE(rig.place(label)) << label;
  // The tag's box is left alone on purpose: its unchanged value shows that a click on one row does
  // not spill over to its neighbour.
  rig.click(rig.centre(bar));
  rig.click(rig.centre(card));
  EXPECT_EQ(rig.box().choices.bar, !before.bar);
  EXPECT_EQ(rig.box().choices.tag, before.tag);
  EXPECT_EQ(rig.box().choices.card, !before.card);

  // Nothing is stored until the box answers; then the last state is.
  EXPECT_FALSE(fs::exists(*rig.app->video_choices_file));
  rig.click(rig.bottom_button({"Make", "Cancel"}, 1));
  // Read back from disk, so this checks the saving and the loading together and not merely the
  // box's memory.
  const hand::Choices stored = hand::load_choices(rig.app->video_choices_file).choices;
  EXPECT_EQ(stored.theme, ThemeName::Warm);
  EXPECT_EQ(stored.card, !before.card);
}

TEST(VideoBoxBody, LengthLineAndTagName) {
  struct Case {
    std::optional<double> song;
    bool card;
    const char* text;
  };
  // With the end card 3.5 seconds are added: 178.4 becomes 181.9, rounds to 182 and reads 3:02. A
  // song of -10 gives -6.5, which is held at zero. A song of unknown length gives a word in place
  // of a time.
  for (const Case& c : {Case{178.4, true, "3:02"}, Case{178.4, false, "3:00"},
                        Case{185.0, true, "3:09"},  // 188.5 rounds up, not to even
                        Case{-10.0, true, "0:00"}, Case{std::nullopt, true, "unknown"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(video_length_text(c.song, c.card), c.text);
  }
  // The two requests differ only in the preset, so its presence alone decides which name the tag
  // carries.
  VideoRequest plain, from_tarquel;
  from_tarquel.preset = "ballad";
  EXPECT_EQ(tag_name(plain), "Corvane");
  EXPECT_EQ(tag_name(from_tarquel), "Tarquel + Corvane");

  VideoRig rig;
  rig.open_box("ballad");
  rig.settle();
  EXPECT_TRUE(rig.place("Show \"Made with Tarquel + Corvane\" along the bottom"));
}

// ---- The picture's rows ------------------------------------------------------------------

TEST(VideoPicture, ChosenPicturesBringTheirRows) {
  struct Case {
    const char* what;
    int w, h;
    // The shape of the video, not of the photo. Together with the photo's proportions it decides
    // along which side something is cut off.
    bool landscape;
    std::string_view first, second;
    bool whole;
  };
  // The photo is scaled until it covers the area, and the spare side gets the slider. In the tall
  // area of 1080 x 1188 a 300 x 150 photo becomes 2376 x 1188, spare from left to right, while 150
  // x 300 becomes 1080 x 2160, spare from top to bottom. 540 x 594 doubles to exactly the area, so
  // nothing is cut.
  const Case cases[] = {
      {"a landscape photo in the tall shape", 300, 150, false, "Left", "Right", false},
      {"a tall photo in the tall shape", 150, 300, false, "Top", "Bottom", false},
      {"a photo of the area's proportions", 540, 594, false, "Left", "Right", true},
      {"a landscape photo in the wide shape", 300, 150, true, "Top", "Bottom", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VideoRig rig;
    const fs::path png = rig.dir.path() / "photo.png";
    write_png(png, c.w, c.h, true, kRed, kBlue);
    rig.open_box();
    // Set before the picture is chosen, so that the small copy made for it already belongs to this
    // shape.
    rig.box().choices.landscape = c.landscape;
    rig.settle();
    EXPECT_FALSE(rig.place("position slider")) << "no picture, no position row";
    rig.choose(png);
    ASSERT_EQ(rig.box().choices.picture, png);
    ASSERT_TRUE(rig.box().thumb);
    const PositionEnds ends = position_ends(*rig.box().thumb);
    EXPECT_EQ(ends.first, c.first);
    EXPECT_EQ(ends.second, c.second);
    EXPECT_EQ(ends.whole, c.whole);
    EXPECT_TRUE(rig.place("position slider"));
    // With nothing to cut there is nothing to centre, so the button is left out, though the
    // slider's row is still drawn.
    EXPECT_EQ(rig.place("Center").has_value(), !c.whole);
    EXPECT_TRUE(rig.place("preview"));
    // A new picture's note colour is its vivid colour, taken by the eyedropper.
    ASSERT_TRUE(rig.box().choices.note);
    EXPECT_EQ(rig.box().choices.note->way, hand::Way::Eyedropper);
    EXPECT_EQ(rig.pictures.started, 1);
  }
}

TEST(VideoPicture, RefusedAndClearedPictures) {
  VideoRig rig;
  const fs::path good = rig.dir.path() / "good.png";
  write_png(good, 300, 150, true, kRed, kBlue);
  const fs::path broken = rig.dir.path() / "broken.png";
  // The stream is a temporary and closes at the end of this statement, so the bytes are in the
  // file before the chooser hands over its path.
  std::ofstream(broken) << "not a picture";
  rig.open_box();
  rig.settle();
  // A good picture goes first, as the refusal below can only be shown to keep the previous one if
  // there is one.
  rig.choose(good);
  ASSERT_EQ(rig.box().choices.picture, good);

  // A picture that cannot be read is not taken; the previous one stays, the refusal shows.
  rig.choose(broken);
  EXPECT_EQ(rig.box().choices.picture, good);
  ASSERT_TRUE(rig.box().picture_refusal);
  EXPECT_NE(rig.box().picture_refusal->find("broken.png"), std::string::npos)
      << *rig.box().picture_refusal;

  // A cancelled chooser changes nothing; a click while one is open starts no second.
  rig.click("Choose picture\u2026");
  rig.click("Choose picture\u2026");
  // Three starts: the good picture, the broken one, and the first of the two clicks just made.
  EXPECT_EQ(rig.pictures.started, 3);
  rig.pictures.answer(std::nullopt);
  rig.settle();
  EXPECT_EQ(rig.box().choices.picture, good);

  // None clears the picture and the refusal; the picture's rows go.
  rig.click("None");
  EXPECT_FALSE(rig.box().choices.picture);
  EXPECT_FALSE(rig.box().picture_refusal);
  rig.settle();
  EXPECT_FALSE(rig.place("position slider"));
  EXPECT_FALSE(rig.place("preview"));
}

// Keys do not move the slider themselves. key() gathers them in the box's slider_keys, and the
// next frame applies them if the slider has the focus, then empties the record.
TEST(VideoPicture, SliderKeysWhileItHasTheFocus) {
  VideoRig rig;
  const fs::path png = rig.dir.path() / "wide.png";
  write_png(png, 300, 150, true, kRed, kBlue);
  rig.open_box();
  rig.settle();
  rig.choose(png);
  struct Case {
    const char* what;
    std::int64_t from;
    std::vector<KeyKind> keys;
    std::int64_t stored;
  };
  // A step is 50 out of 1000: three Rights from 480 give 630, and two Ups from 520 give 420.
  // Results are held to 0 and 1000, so Left from 20 ends at 0. Home and End jump, and End decides
  // when it comes with other keys.
  const Case cases[] = {
      {"Right three times in one frame", 480, {KeyKind::Right, KeyKind::Right, KeyKind::Right}, 630},
      {"Down counts as Right", 480, {KeyKind::Down}, 530},
      {"Left from 20 is held at 0", 20, {KeyKind::Left}, 0},
      {"Up counts as Left", 520, {KeyKind::Up, KeyKind::Up}, 420},
      {"Home", 480, {KeyKind::Home}, 0},
      {"End", 480, {KeyKind::End}, 1000},
      {"End wins over Home", 480, {KeyKind::Home, KeyKind::End}, 1000},
      {"End after steps", 100, {KeyKind::Left, KeyKind::End}, 1000},
  };
  // Unfocused, the keys do nothing.
  rig.box().choices.position_tall = 480;
  // Sent before the slider has been clicked. The position must survive the frame that follows.
  for (KeyKind k : {KeyKind::Right, KeyKind::End}) key(*rig.app, key_code(k), 0);
  rig.draw();
  EXPECT_EQ(rig.box().choices.position_tall, 480);

  rig.click("position slider");  // gives it the focus
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The start is written anew for each case, so neither the click that gave the focus nor the
    // case before has a say in the result.
    rig.box().choices.position_tall = c.from;
    for (KeyKind k : c.keys) key(*rig.app, key_code(k), 0);
    // One frame for all of a case's keys, which proves that several presses between two frames are
    // added up and not reduced to one.
    rig.draw();
    EXPECT_EQ(rig.box().choices.position_tall, c.stored);
    EXPECT_EQ(rig.box().slider_keys, SliderKeys{}) << "the keys are used once";
  }
  // The crop position is remembered for the picture.
  const auto kept = rig.box().choices.colours.find(hand::picture_key(png));
  ASSERT_NE(kept, rig.box().choices.colours.end());
  // 1000 is where the last case left the slider.
  EXPECT_EQ(kept->second.position_tall, 1000);
  // The shape's own position: the wide one is left alone.
  EXPECT_EQ(rig.box().choices.position_wide, 500);
  // Center.
  rig.click("Center");
  EXPECT_EQ(rig.box().choices.position_tall, 500);
}

// The way a note colour was picked and the colour itself are kept apart: a press on a button
// changes the way at once, and the colour follows only when the chooser answers.
TEST(VideoPicture, ColourChooser) {
  VideoRig rig;
  const fs::path png = rig.dir.path() / "wide.png";
  write_png(png, 300, 150, true, kRed, kBlue);
  rig.open_box();
  rig.settle();
  rig.choose(png);
  ASSERT_TRUE(rig.box().choices.note);
  // Copied before the way is changed, to compare with later.
  const Colour vivid = rig.box().choices.note->colour;
  EXPECT_TRUE(rig.place("preview"));

  rig.click("Choose color\u2026");
  EXPECT_EQ(rig.colours.started, 1);
  // The chooser opens on the colour now in use, so that the user adjusts it and does not begin
  // from nothing.
  EXPECT_EQ(rig.colours.started_with, (dialogs::Rgb{vivid[0], vivid[1], vivid[2]}));
  EXPECT_EQ(rig.box().choices.note, (hand::NoteColour{hand::Way::Picker, vivid}));
  // Still open: a second click starts no second chooser but keeps the way.
  rig.click("Choose color\u2026");
  EXPECT_EQ(rig.colours.started, 1);
  // Cancelled: the way stays Picker, the colour as it was.
  rig.colours.answer(std::nullopt);
  rig.settle();
  EXPECT_EQ(rig.box().choices.note, (hand::NoteColour{hand::Way::Picker, vivid}));

  rig.click("Choose color\u2026");
  rig.colours.answer(dialogs::Rgb{10, 200, 90});
  rig.settle();
  const hand::NoteColour chosen{hand::Way::Picker, {10, 200, 90}};
  EXPECT_EQ(rig.box().choices.note, chosen);
  // The colour is also remembered under the picture's key, apart from the current choice.
  const auto kept = rig.box().choices.colours.find(hand::picture_key(png));
  ASSERT_NE(kept, rig.box().choices.colours.end());
  EXPECT_EQ(kept->second.way, hand::Way::Picker);
  EXPECT_EQ(kept->second.colour, (Colour{10, 200, 90}));

  // From Colors: the theme's own colours, no swatch; the preview stays, without the eyedropper.
  rig.click("From Colors");
  EXPECT_EQ(rig.box().choices.note->way, hand::Way::Theme);
  rig.settle();
  const Rect preview = *rig.place("preview");
  // Five points inside the left edge is well within the picture, where a working eyedropper would
  // have taken the red.
  rig.click({preview.left + 5, preview.centre_y()});
  EXPECT_EQ(rig.box().choices.note->way, hand::Way::Theme) << "the preview answers no clicks";
  // From the picture again: the eyedropper is back.
  rig.click("From the picture");
  EXPECT_EQ(rig.box().choices.note->way, hand::Way::Eyedropper);
}

TEST(VideoPicture, TheChooserStartsInThePicturesFolder) {
  melvark::testing::TempDir dir;
  const fs::path photos = dir.path() / "photos";
  fs::create_directories(photos);
  // Only the folder has been made; beach.png does not exist. The folder alone is therefore what
  // counts for where the dialog opens.
  const dialogs::Kind kind = picture_kind(photos / "beach.png");
  EXPECT_EQ(kind.title, "Choose a picture");
  ASSERT_EQ(kind.filters.size(), 1u);
  EXPECT_EQ(kind.filters[0].first, "Pictures");
  EXPECT_EQ(kind.folder, photos) << "the current picture's folder";
  // A picture whose folder is gone does not send the dialog there.
  const dialogs::Kind gone = picture_kind(dir.path() / "gone" / "beach.png");
  // Says only where the dialog must not start, since the folder used in its place depends on the
  // machine.
  EXPECT_NE(gone.folder, dir.path() / "gone");
  const std::vector<std::string> argv = dialogs::file_dialog_argv(kind);
  EXPECT_NE(std::find(argv.begin(), argv.end(),
                      "--file-filter=Pictures | *.jpg *.jpeg *.png *.JPG *.JPEG *.PNG"),
            argv.end());
}

// ---- The eyedropper ----------------------------------------------------------------------

// A covering picture whose pixels tell where they are: red = x, green = y, blue = 7.
Thumb marked_thumb(std::size_t full_w, std::size_t full_h, double reduction, bool landscape) {
  // Fills in by hand what the eyedropper and the marks read, without a file or a texture.
  // Coordinates are stored in one byte, so a cover wider or higher than 256 pixels would repeat
  // its values; the largest ones used here are 238 across and 240 down.
  Thumb t;
  t.full_width = full_w;
  t.full_height = full_h;
  t.reduction = reduction;
  // For example 2376 * 0.1 = 237.6 gives 238. The lower bound of 1 keeps a strongly reduced side
  // from vanishing.
  t.cover_width = static_cast<std::size_t>(std::max(std::round(full_w * reduction), 1.0));
  t.cover_height = static_cast<std::size_t>(std::max(std::round(full_h * reduction), 1.0));
  const AreaSize area = note_area(landscape);
  t.area_width = area.width;
  t.area_height = area.height;
  t.landscape = landscape;
  // Three bytes a pixel: a cover has no alpha.
  t.cover.resize(t.cover_width * t.cover_height * 3);
  for (std::size_t y = 0; y < t.cover_height; ++y)
    for (std::size_t x = 0; x < t.cover_width; ++x) {
      std::uint8_t* p = &t.cover[(y * t.cover_width + x) * 3];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 7;
    }
  return t;
}

TEST(Eyedropper, PointOnThePreviewToTheCoverColour) {
  // Tall shape, landscape photo: 2376 x 1188 covering pixels kept at a tenth (238 x 119): one
  // cover pixel per sample. Wide shape, tall photo: 1920 x 2400 at a tenth (192 x 240).
  const Thumb tall = marked_thumb(2376, 1188, 0.1, false);
  const Thumb wide = marked_thumb(1920, 2400, 0.1, true);
  // Full size, a picture small enough to read its 5 x 5 square's mean: 40 x 30.
  const Thumb whole = marked_thumb(40, 30, 1.0, false);
  // Reduced to half: the square is round(2.5) = 3 pixels (halves away from zero), 20 x 15.
  const Thumb half = marked_thumb(40, 30, 0.5, false);
  struct Case {
    const char* what;
    const Thumb* thumb;
    // Fractions of the preview's width and height. Values outside 0 to 1 are allowed, as a drag
    // can leave the preview, and are held at the nearest edge.
    double fx, fy;
    Colour want;
  };
  // The point is first found in the full covering size, then in the reduced cover. At 0.25 across,
  // 2376 * 0.25 = 594, and a tenth of that, cut to a whole number, is column 59. At 1 the last
  // pixel 2375 is taken, giving column 237.
  const Case cases[] = {
      {"tall: top-left corner", &tall, 0, 0, {0, 0, 7}},
      {"tall: bottom-right corner", &tall, 1, 1, {237, 118, 7}},
      {"tall: beyond the picture is held at its edge", &tall, 1.7, -0.4, {237, 0, 7}},
      {"tall: the middle", &tall, 0.5, 0.5, {118, 59, 7}},
      {"tall: a quarter across", &tall, 0.25, 0.75, {59, 89, 7}},
      {"wide: top-left corner", &wide, 0, 0, {0, 0, 7}},
      {"wide: bottom-right corner", &wide, 0.9999, 0.9999, {191, 239, 7}},
      {"wide: the middle", &wide, 0.5, 0.5, {96, 120, 7}},
      // The square starts at the first pixel: mean of 0..4 is 2.
      {"5 x 5 at the top-left corner", &whole, 0, 0, {2, 2, 7}},
      // The square ends at the last pixel: mean of 35..39 is 37, of 25..29 is 27.
      {"5 x 5 at the bottom-right corner", &whole, 1, 1, {37, 27, 7}},
      // Centred: pixel (20, 15), square 18..22 x 13..17.
      {"5 x 5 in the middle", &whole, 0.5, 0.5, {20, 15, 7}},
      // Pixel (20, 15) of the covering size is (10, 7) of the cover: square 9..11 x 6..8.
      {"3 x 3 of a halved cover", &half, 0.5, 0.5, {10, 7, 7}},
      // The mean rounds half up: 0..2 gives 1; at the far edge 17..19 gives 18.
      {"3 x 3 at the edges", &half, 1, 0, {18, 1, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Near an edge the sampling square is moved inside and keeps its size. Were it cut off
    // instead, the 5 x 5 corner would average columns 0 to 2 and give 1, not 2.
    const Colour got = eyedropper_colour(*c.thumb, c.fx, c.fy);
    EXPECT_EQ(got, c.want) << int(got[0]) << ", " << int(got[1]) << ", " << int(got[2]);
  }
}

TEST(Eyedropper, PressAndDragOnThePreview) {
  VideoRig rig;
  const fs::path png = rig.dir.path() / "halves.png";
  write_png(png, 300, 150, true, kRed, kBlue);
  rig.open_box();
  rig.settle();
  rig.choose(png);
  const Rect preview = *rig.place("preview");
  // The covering size of 2376 x 1188 is twice as wide as high, and the preview keeps that
  // proportion.
  EXPECT_NEAR(preview.width(), 480, 0.01) << "the small copy's size in points";
  EXPECT_NEAR(preview.height(), 240, 0.01);
  // Two steps per channel are allowed for what scaling the picture does to its colours. Alpha is
  // not compared, as a note colour has none.
  auto near = [](Colour got, std::array<std::uint8_t, 4> want) {
    for (int k = 0; k < 3; ++k)
      if (std::abs(int(got[k]) - int(want[k])) > 2) return false;
    return true;
  };

  rig.click({preview.left + preview.width() * 0.1f, preview.centre_y()});
  ASSERT_TRUE(rig.box().choices.note);
  EXPECT_EQ(rig.box().choices.note->way, hand::Way::Eyedropper);
  EXPECT_TRUE(near(rig.box().choices.note->colour, kRed));
  const std::string key = hand::picture_key(png);
  // The stamp changes when the remembered entry is written, so an equal stamp proves that no write
  // took place, which an equal colour could not.
  const std::uint64_t stamp = rig.box().choices.colours.at(key).used;
  // The same spot again changes nothing, not even the memory's stamp.
  rig.click({preview.left + preview.width() * 0.1f, preview.centre_y()});
  EXPECT_EQ(rig.box().choices.colours.at(key).used, stamp);

  // A drag from the red half into the blue half changes the colour along the way.
  rig.frame.pointer(preview.left + 20, preview.centre_y(), false);
  rig.draw();
  rig.frame.pointer(preview.left + 20, preview.centre_y(), true);
  rig.draw();
  EXPECT_TRUE(near(rig.box().choices.note->colour, kRed));
  // The button stays down from one half to the other, so this is the same press continued and not
  // a second one.
  rig.frame.pointer(preview.right - 20, preview.centre_y(), true);
  rig.draw();
  EXPECT_TRUE(near(rig.box().choices.note->colour, kBlue)) << "still held: the drag samples";
  rig.frame.pointer(preview.right - 20, preview.centre_y(), false);
  rig.draw();
  EXPECT_TRUE(near(rig.box().choices.colours.at(key).colour, kBlue)) << "the last one is remembered";
}

// Transparent pixels are filled with the theme's background when the small copy is made, so the
// eyedropper takes what the video shows there and a change of theme must make the copy anew.
TEST(Eyedropper, TransparentPartsGiveTheThemeBackground) {
  VideoRig rig;
  const fs::path png = rig.dir.path() / "hole.png";
  write_png(png, 300, 150, true, kClear, kGreen);
  rig.open_box();
  rig.settle();
  rig.choose(png);
  ASSERT_TRUE(rig.box().thumb);
  const Thumb* first = &*rig.box().thumb;
  // The bytes are copied because the thumb they belong to is replaced when the theme changes. They
  // show the theme the box opened with.
  const std::vector<std::uint8_t> dark_cover = first->cover;
  struct Case {
    const char* theme;
    Colour want;
  };
  for (const Case& c : {Case{"Dark", {15, 17, 21}}, Case{"Light", {233, 236, 240}},
                        Case{"Warm", {21, 17, 15}}}) {
    SCOPED_TRACE(c.theme);
    rig.click(c.theme);
    rig.settle();
    const Rect preview = *rig.place("preview");
    // Ten points in from the corner lies deep in the transparent half, so the sampled square holds
    // nothing but background and the colour must match exactly.
    rig.click({preview.left + 10, preview.top + 10});
    EXPECT_EQ(rig.box().choices.note->colour, c.want);
  }
  // The thumb was remade for each theme, but not for a move of the crop position.
  const std::vector<std::uint8_t> warm_cover = rig.box().thumb->cover;
  EXPECT_NE(warm_cover, dark_cover);
  // An unchanged texture name stands for a thumb that was not rebuilt. The crop position only
  // moves the shade and frame drawn over it.
  const TextureName texture = rig.box().thumb->texture;
  rig.box().choices.position_tall = 900;
  rig.settle();
  EXPECT_EQ(rig.box().thumb->texture, texture);
}

// ---- The shade and the frame -------------------------------------------------------------

TEST(PreviewMarks, ShadeOutsideTheShownPart) {
  // Tall shape, a landscape photo covering 2376 x 1188: the video shows 1080 of 2376 columns.
  Thumb wide_photo = marked_thumb(2376, 1188, 0.1, false);
  // Wide shape, a tall photo covering 1920 x 2400: the video shows 560 of 2400 rows.
  Thumb tall_photo = marked_thumb(1920, 2400, 0.1, true);
  // Covers the tall area exactly, so there is no spare part to shade at any position.
  Thumb exact = marked_thumb(1080, 1188, 0.1, false);
  // Placed away from the origin, so that marks calculated without the image's own offset would
  // fail.
  const Rect image{100, 50, 100 + 480, 50 + 240};
  const float shown_w = 480.0f * 1080 / 2376;  // 218.2
  const float shown_h = 240.0f * 560 / 2400;   // 56
  struct Case {
    const char* what;
    const Thumb* thumb;
    std::int64_t position;
    std::vector<Rect> shade;
    std::optional<Rect> frame;
  };
  // The position is the share, in thousandths, of the spare length that lies before the shown
  // part. At 500 the spare 480 - 218.2 = 261.8 is halved, so the frame starts at 100 + 130.9 =
  // 230.9. A side without spare length gets no shade rectangle at all, not an empty one.
  const Case cases[] = {
      {"position 0: shade on the right only", &wide_photo, 0,
       {{100 + shown_w, 50, 580, 290}}, Rect{100, 50, 100 + shown_w, 290}},
      {"position 1000: shade on the left only", &wide_photo, 1000,
       {{100, 50, 580 - shown_w, 290}}, Rect{580 - shown_w, 50, 580, 290}},
      {"position 500: both sides alike", &wide_photo, 500,
       {{100, 50, 100 + (480 - shown_w) / 2, 290}, {580 - (480 - shown_w) / 2, 50, 580, 290}},
       Rect{100 + (480 - shown_w) / 2, 50, 580 - (480 - shown_w) / 2, 290}},
      {"a position past the end is held at 1000", &wide_photo, 4000,
       {{100, 50, 580 - shown_w, 290}}, Rect{580 - shown_w, 50, 580, 290}},
      {"top of a tall photo: shade below", &tall_photo, 0,
       {{100, 50 + shown_h, 580, 290}}, Rect{100, 50, 580, 50 + shown_h}},
      {"bottom of a tall photo: shade above", &tall_photo, 1000,
       {{100, 50, 580, 290 - shown_h}}, Rect{100, 290 - shown_h, 580, 290}},
      {"exactly the area: no shade, no frame", &exact, 500, {}, std::nullopt},
  };
  // One pixel of the covering photo is 480 / 2376, about 0.2 points, so the tolerance leaves room
  // for a crop that starts on a whole pixel.
  auto same = [](const Rect& a, const Rect& b) {
    return std::abs(a.left - b.left) < 0.3f && std::abs(a.top - b.top) < 0.3f &&
           std::abs(a.right - b.right) < 0.3f && std::abs(a.bottom - b.bottom) < 0.3f;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PreviewMarks marks = preview_marks(*c.thumb, c.position, image);
    // Must stop the test when it fails, because the loop below indexes both lists by the expected
    // length.
    ASSERT_EQ(marks.shade.size(), c.shade.size());
    for (std::size_t i = 0; i < c.shade.size(); ++i) {
      EXPECT_TRUE(same(marks.shade[i], c.shade[i]))
          << i << ": " << marks.shade[i].left << ", " << marks.shade[i].top << ", "
          << marks.shade[i].right << ", " << marks.shade[i].bottom;
    }
    ASSERT_EQ(marks.frame.has_value(), c.frame.has_value());
    if (c.frame) {
      EXPECT_TRUE(same(*marks.frame, *c.frame));
    }
  }
}

// The full size is the smallest that covers the area in both directions. The reduction then says
// how much smaller the copy held in memory is, and stays at 1 below the limit.
TEST(CoverSize, KeptWithinTwelveMillionPixels) {
  struct Case {
    const char* what;
    std::size_t w, h;
    bool landscape;
    std::size_t full_w, full_h;
    double reduction;
  };
  // For 4000 x 3000 the height needs the larger factor, 1188 / 3000 = 0.396, which gives 1584 x
  // 1188. The panorama's 14.1 million pixels are too many; as both sides shrink by the same
  // factor, that factor is the square root of 12 / 14.1, about 0.92.
  const Case cases[] = {
      // A panorama 10:1 in the tall shape covers 11880 x 1188, about 14 million: reduced.
      {"a 4000 x 3000 photo, tall", 4000, 3000, false, 1584, 1188, 1.0},
      {"a picture of the area's proportions", 540, 594, false, 1080, 1188, 1.0},
      {"a small picture is enlarged to cover", 10, 10, true, 1920, 1920, 1.0},
      {"a panorama of 14 million covering pixels", 4000, 400, false, 11880, 1188,
       std::sqrt(12e6 / (11880.0 * 1188))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CoverSize size = cover_size(c.w, c.h, note_area(c.landscape));
    EXPECT_EQ(size.full_width, c.full_w);
    EXPECT_EQ(size.full_height, c.full_h);
    EXPECT_NEAR(size.reduction, c.reduction, 1e-9);
    const double kept = double(size.cover_width) * double(size.cover_height);
    // The small allowance is for rounding each side to whole pixels, which can lift the product
    // slightly above the limit.
    EXPECT_LE(kept, 12'000'000 * 1.001);
  }
  // The edge case as stated: 28,000,000 covering pixels give a reduction of about 0.65.
  const CoverSize panorama = cover_size(19840, 1000, {1080, 1188});
  // The factor is 1.188, so 19840 becomes about 23570 columns by 1188 rows, or 28.0 million. The
  // square root of 12 / 28 is 0.655.
  EXPECT_NEAR(double(panorama.full_width) * double(panorama.full_height), 28e6, 0.05e6);
  EXPECT_NEAR(panorama.reduction, 0.65, 0.01);
  EXPECT_NEAR(double(panorama.cover_width) * double(panorama.cover_height), 12e6, 0.02e6);
}

}  // namespace
}  // namespace melvark::gui
