/*
 * Turns the two ways of asking for a video, command-line arguments and an OSC message, into the
 * same VideoRequest, and checks the texts shown while it is made and once it is saved. Bad words
 * don't stop a request from being built: its choices and its folder each hold either a usable
 * value or the sentence that refuses it. Numbers out of range are pulled into range instead.
 */
#include "melvark/window/video_box.h"

#include <gtest/gtest.h>

#include "melvark/window/window_args.h"

namespace melvark {
namespace {

using osc::Arg;

// Throws when the request holds a refusal instead of choices, which fails the test that asked.
const hand::Choices& choices_of(const VideoRequest& r) { return std::get<hand::Choices>(r.choices); }

TEST(VideoRequestFromArgs, DefaultsRefusalsAndLimits) {
  const VideoSeams seams;
  MakeVideoArgs none;
  none.shape = "landscape";
  EXPECT_FALSE(request_from_args(none, seams)) << "no --make-video, no request";

  MakeVideoArgs plain;
  plain.make_video = "/songs/my_song.mid";
  std::optional<VideoRequest> r = request_from_args(plain, seams);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "my_song");
  EXPECT_EQ(std::get<bool>(r->folder), false);
  EXPECT_EQ(choices_of(*r), hand::Choices{});
  EXPECT_FALSE(r->reply);

  // Three bad words at once: the choices keep only the first refusal, while the folder has its own
  // place and so keeps its own. The folder's word is quoted in lower case.
  MakeVideoArgs bad = plain;
  bad.colors = "blue";
  bad.tag = "maybe";
  bad.folder = "Documents";
  r = request_from_args(bad, seams);
  EXPECT_EQ(std::get<std::string>(r->choices),
            "The video's --tag, --end-card and --progress-bar take on or off, not “maybe”.")
      << "the tag's refusal comes before the colours'";
  EXPECT_EQ(std::get<std::string>(r->folder),
            "The video's folder must be tarquel or corvane, not “documents”.");

  // A title of 250 is cut to 200 and a position of 5000 is held at 1000. The position goes to the
  // shape asked for, here the wide one, and the tall one keeps its 500.
  MakeVideoArgs full = plain;
  full.title = std::string(250, 't');
  full.shape = "Landscape";
  full.picture_position = 5000;
  full.picture = "/p/a.jpg";
  full.end_card = "off";
  full.reply_port = 9000;
  full.preset = "ballad";
  r = request_from_args(full, seams);
  EXPECT_EQ(r->title.size(), 200u);
  EXPECT_EQ(choices_of(*r).position_wide, 1000);
  EXPECT_EQ(choices_of(*r).position_tall, 500);
  EXPECT_FALSE(choices_of(*r).card);
  EXPECT_EQ(r->reply, platform::UdpAddress::loopback(9000));
  EXPECT_EQ(r->preset, "ballad");
  full.title = "";
  EXPECT_EQ(request_from_args(full, seams)->title, "") << "an empty title stays empty";
}

TEST(VideoRequestFromOsc, ArgumentsByPositionAndType) {
  const VideoSeams seams;
  // The first six arguments are always texts; the tail begins at the seventh with the tag, then
  // the end card.
  const auto from = [&](std::vector<Arg> tail) {
    std::vector<Arg> args = {Arg::text("/s/song.mid"), Arg::text("  "), Arg::text(""), Arg::text(""),
                             Arg::text(""),          Arg::text("")};
    args.insert(args.end(), tail.begin(), tail.end());
    return request_from_osc(args, platform::UdpAddress::loopback(7), seams);
  };
  EXPECT_EQ(from({}).title, "song") << "a blank title comes from the file name";
  EXPECT_FALSE(choices_of(from({Arg::real(0.0f)})).tag);
  // Any number but zero means on: 0.5 isn't rounded or cut to 0 first.
  EXPECT_TRUE(choices_of(from({Arg::real(0.5f)})).tag);
  EXPECT_TRUE(choices_of(from({Arg::text("off")})).tag) << "a text is left out";
  EXPECT_FALSE(choices_of(from({Arg::integer(1), Arg::integer(0)})).card);
  // Fills the places up to the progress bar, the twelfth argument, so that one more number lands
  // on the picture position.
  const std::vector<Arg> to_bar = {Arg::integer(1), Arg::integer(1), Arg::text(""), Arg::text(""),
                                   Arg::text(""), Arg::integer(0)};
  EXPECT_FALSE(choices_of(from(to_bar)).bar);
  struct Case {
    float sent;
    int64_t position;
  };
  // Positions are rounded, then held between 0 and 1000: 499.5 gives 500, and 2000 gives 1000.
  // With the shape left blank they apply to the tall picture.
  for (const Case c : {Case{499.5f, 500}, Case{-0.5f, 0}, Case{2000.0f, 1000}}) {
    std::vector<Arg> tail = to_bar;
    tail.push_back(Arg::real(c.sent));
    EXPECT_EQ(choices_of(from(tail)).position_tall, c.position) << c.sent;
  }
  EXPECT_EQ(from({}).reply, platform::UdpAddress::loopback(7));
}

TEST(VideoProgressText, EstimatesAndTexts) {
  struct Case {
    uint32_t permille, estimate;
    double elapsed;
    std::string text;
  };
  // Without an estimate the time left follows from the pace so far: 150 of 1000 in 30 s leaves 30
  // * 850 / 150 = 170 s, or 2:50. Below 20 of 1000 nothing is shown. A given estimate wins: 75 s
  // shows as 1:15, where the pace alone would say 0:30.
  const Case cases[] = {
      {150, VideoProgress::kNoEstimate, 30, "2:50 left"},
      {19, VideoProgress::kNoEstimate, 30, ""},
      {20, VideoProgress::kNoEstimate, 0, "0:00 left"},
      {500, 75, 30, "1:15 left"},
      {1000, VideoProgress::kNoEstimate, 30, "0:00 left"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(left_text(seconds_left(c.permille, c.estimate, c.elapsed)), c.text) << c.permille;
  // Both times are rounded to whole seconds: 59.5 becomes 1:00 and 12.4 becomes 12.
  EXPECT_EQ(saved_text(VideoMade{"/v/a.mp4", 59.5, 12.4, true}),
            "Saved the video /v/a.mp4 (1:00, made in 12 s). The graphics hardware's encoder "
            "failed, so the system's software encoder made it.");
}

}  // namespace
}  // namespace melvark
