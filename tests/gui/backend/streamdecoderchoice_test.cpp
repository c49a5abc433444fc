// The decoder a stream asks for, and what a stream's end leads to: both as tables.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include "streamdecoderchoice.h"
#include "streamquitoutcome.h"

namespace {

// Only the address matters: the test hands it out as the Vulkan device and compares it with the
// one in the result. No buffer lies behind it, so the code under test may pass it on but must not
// dereference or release it.
AVBufferRef *const kDevice = reinterpret_cast<AVBufferRef *>(0x1);

// One row holds the inputs up to quarantined, then the expected decoder and log lines. The rows
// are filled by position, so a field added or moved here shifts the values after it in each of
// them.
struct DecoderCase {
  const char *name;
  QString configured;
  QStringList available;
  // Four bools in a row are easy to swap: {false, true, true, true} means no product policy,
  // OpenGL, an NVIDIA card and a Vulkan device that can be had.
  bool product_policy, opengl, nvidia, device;
  QStringList quarantined;
  // Empty means software decoding.
  QString hw;
  // Compared as a whole and in order, so one extra log line fails the row; an empty list demands
  // that nothing is logged.
  QStringList lines;
};

// Each row goes through chooseStreamDecoder once, with callbacks standing in for the quarantine
// store and the Vulkan device. Besides the chosen decoder, the test checks the log lines, the
// device returned and how often the quarantine was read.
TEST(StreamDecoderChoice, Table) {
  const QStringList all = {"none", "vulkan", "cuda", "d3d11va"};
  const QStringList vk = {"none", "vulkan"};
  const QStringList vk_cuda = {"none", "vulkan", "cuda"};
  const DecoderCase cases[] = {
      {"d3d11va not offered is auto, which picks vulkan", "d3d11va", vk, false, false, false, true, {}, "vulkan",
       {"Configured hw decoder \"d3d11va\" is not currently available, falling back to auto",
        "Auto hw decoder selecting vulkan"}},
      {"auto with OpenGL and an NVIDIA card", "auto", vk_cuda, false, true, true, true, {}, "cuda",
       {"Auto hw decoder selecting cuda"}},
      {"auto with OpenGL, no NVIDIA: d3d11va", "auto", all, false, true, false, true, {}, "d3d11va",
       {"Auto hw decoder selecting d3d11va"}},
      {"auto with nothing offered", "auto", {"none"}, false, false, false, true, {}, "", {}},
      {"cuda offered but no NVIDIA card is not cuda", "auto", {"none", "cuda"}, false, true, false, true, {}, "", {}},
      {"vulkan on OpenGL to cuda", "vulkan", vk_cuda, false, true, true, true, {}, "cuda",
       {"Renderer backend is OpenGL, falling back from vulkan decoder to cuda"}},
      {"vulkan on OpenGL to software", "vulkan", vk, false, true, false, true, {}, "",
       {"Renderer backend is OpenGL, falling back from vulkan decoder to software decoder"}},
      {"vulkan without a decode device, NVIDIA with cuda", "vulkan", vk_cuda, false, false, true, false, {}, "cuda",
       {"vulkan video decoding not supported by your gpu driver, retrying other hw video decoders",
        "Falling back to cuda"}},
      {"vulkan without a decode device and nothing else", "vulkan", vk, false, false, false, false, {}, "",
       {"vulkan video decoding not supported by your gpu driver, retrying other hw video decoders",
        "Falling back to software decoder"}},
      {"product auto is software", "auto", vk_cuda, true, false, true, true, {}, "",
       {"[VantroGraphics] renderer=vulkan decoder=software reason=auto_software_safe_default quarantined=none"}},
      {"product explicit vulkan", "vulkan", vk, true, false, false, true, {}, "vulkan",
       {"[VantroGraphics] renderer=vulkan decoder=vulkan reason=explicit quarantined=none"}},
      {"product quarantined cuda", "cuda", vk_cuda, true, false, true, true, {"cuda", "vulkan"}, "",
       {"[VantroGraphics] renderer=vulkan decoder=software reason=software_fallback quarantined=cuda,vulkan"}},
      {"product vulkan without a device falls back", "vulkan", vk, true, false, false, false, {}, "",
       {"[VantroGraphics] renderer=vulkan decoder=vulkan reason=explicit quarantined=none",
        "vulkan video decoding not supported by your gpu driver, retrying other hw video decoders",
        "Falling back to software decoder"}},
  };
  for (const DecoderCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each row counts from zero.
    int quarantine_reads = 0;
    StreamDecoderInputs in;
    in.configured = c.configured;
    in.available = c.available;
    in.product_policy = c.product_policy;
    in.opengl = c.opengl;
    in.nvidia = c.nvidia;
    in.consume_quarantine = [&] {
      quarantine_reads++;
      return c.quarantined;
    };
    // Null plays a driver without Vulkan decoding. Under the product policy an explicit vulkan is
    // then still logged as chosen first, and the fallback lines follow it.
    in.vulkan_device = [&] { return c.device ? kDevice : nullptr; };
    const StreamDecoderChoice out = chooseStreamDecoder(in);
    EXPECT_EQ(out.hw, c.hw);
    EXPECT_EQ(out.info_lines, c.lines);
    // The device goes with the final decoder, not the configured one: vulkan on OpenGL that ends
    // as cuda must return null although a device was on offer.
    EXPECT_EQ(out.device, out.hw == "vulkan" ? kDevice : nullptr);
    // The product policy reads the quarantine exactly once, even for auto, which ends in software
    // anyway; without the policy it must stay untouched.
    EXPECT_EQ(quarantine_reads, c.product_policy ? 1 : 0);
  }
}

// Crosses each situation with each quit reason and writes the outcome as one letter: M for the
// message, P for the return to the portal, R for recovery.
TEST(StreamQuitOutcome, ReasonsAgainstSituations) {
  using O = StreamQuitOutcome;
  StreamQuitSituation normal;
  normal.product_mode = true;
  normal.has_client = true;
  normal.deadline_running = true;
  // Takes the situation by value, so a change made for one row does not leak into normal or the
  // other rows.
  auto with = [](StreamQuitSituation s, auto change) {
    change(s);
    return s;
  };
  // The order here fixes the character positions in the strings below: a new situation needs a
  // letter at the same place in all 13. For the unchanged normal row, at index 7, reason 1 gives M
  // and reason 2 gives R.
  const StreamQuitSituation rows[] = {
      with(normal, [](auto &s) { s.product_mode = false; }),
      with(normal, [](auto &s) { s.return_phase = 1; }),
      with(normal, [](auto &s) { s.session_ending = true; }),
      with(normal, [](auto &s) { s.transfer_pending = true; }),
      with(normal, [](auto &s) { s.demo = true, s.deadline_running = false; }),
      with(normal, [](auto &s) { s.demo = true; }),
      with(normal, [](auto &s) { s.demo = true, s.has_client = false; }),
      normal,
      with(normal, [](auto &s) { s.recovering = true; }),
      with(normal, [](auto &s) { s.deadline_running = false; }),
      with(normal, [](auto &s) { s.has_client = false; }),
  };
  // One column per row above; reasons 1 to 13.
  const char *expected[13] = {
      //  1: stop
      "MPPPPRMMRMM",
      "MPPPPRMRRMM", "MPPPPRMRRMM", "MPPPPRMRRMM",  // 2-4 recovery
      "MPPPPRMMMMM", "MPPPPRMMMMM",                 // 5, 6
      "MPPPPRMRRMM", "MPPPPRMRRMM", "MPPPPRMRRMM", "MPPPPRMRRMM", "MPPPPRMRRMM",  // 7-11
      "MPPPPRMMMMM", "MPPPPRMMMMM",  // 12, 13
  };
  for (int reason = 1; reason <= 13; reason++) {
    for (size_t row = 0; row < std::size(rows); row++) {
      const O o = chooseStreamQuitOutcome(rows[row], reason);
      // Whatever is neither Message nor PortalReturn counts as R, so an outcome added to the enum
      // would pass for recovery here until it gets a letter.
      const char got = o == O::Message ? 'M' : o == O::PortalReturn ? 'P' : 'R';
      EXPECT_EQ(got, expected[reason - 1][row]) << "reason " << reason << " row " << row;
    }
  }
}

// A stream the console sends in another codec than asked for cannot be played by a new session
// either: it ends with its message, where a bare stream-connection failure is recovered.
TEST(StreamQuitOutcome, AnUnplayableStreamIsAMessageNotARecovery) {
  using O = StreamQuitOutcome;
  const QString mismatch = "The console streams H.265, but this session asked for H.264";
  // Reason 10 alone is not enough: with the codec text the stream is unplayable, with a null text
  // it is a bare connection failure.
  EXPECT_TRUE(isUnplayableStream(10, mismatch));
  EXPECT_FALSE(isUnplayableStream(10, QString()));
  EXPECT_FALSE(isUnplayableStream(11, "Server is tired"));
  StreamQuitSituation normal;
  normal.product_mode = true;
  normal.has_client = true;
  normal.deadline_running = true;
  struct Row {
    const char *name;
    StreamQuitSituation s;
    O outcome;
  };
  auto with = [](StreamQuitSituation s, auto change) {
    change(s);
    return s;
  };
  const Row rows[] = {
      {"normal session", normal, O::Message},
      {"while recovering", with(normal, [](auto &s) { s.recovering = true; }), O::Message},
      {"demo with a deadline", with(normal, [](auto &s) { s.demo = true; }), O::Message},
      {"demo after its deadline", with(normal, [](auto &s) { s.demo = true, s.deadline_running = false; }),
       O::PortalReturn},
      {"return asked for", with(normal, [](auto &s) { s.return_phase = 1; }), O::PortalReturn},
      {"session ending", with(normal, [](auto &s) { s.session_ending = true; }), O::PortalReturn},
  };
  // Each situation runs twice with reason 10, first with the unplayable flag and then without.
  // Clearing it turns the Message rows into Recover, as in the reason 10 string of the table
  // above, while the portal returns stay as they are.
  for (const Row &row : rows) {
    StreamQuitSituation s = row.s;
    s.unplayable_stream = isUnplayableStream(10, mismatch);
    EXPECT_EQ(chooseStreamQuitOutcome(s, 10), row.outcome) << row.name;
    s.unplayable_stream = false;
    EXPECT_EQ(chooseStreamQuitOutcome(s, 10), row.s.demo && !row.s.deadline_running ? O::PortalReturn
                                               : row.outcome == O::Message             ? O::Recover
                                                                                       : row.outcome)
        << row.name;
  }
  // A product stream gets the detailed text here too, so the codec mismatch is shown to the user.
  const StreamQuitMessage m = streamQuitMessage(true, 10, mismatch);
  EXPECT_EQ(m.text, "Streaming session ended:\nUnknown Error in Stream Connection\nReason: \"" + mismatch + "\"");
}

// The first argument matters for reasons 1 and 12: true gives a fixed text that drops the reason
// string, false gives no message at all. Reason 6 has its message either way.
TEST(StreamQuitOutcome, Messages) {
  EXPECT_FALSE(streamQuitMessage(false, 1, "x").present);
  EXPECT_FALSE(streamQuitMessage(false, 12, QString()).present);
  for (int reason : {1, 12}) {
    const StreamQuitMessage m = streamQuitMessage(true, reason, "ignored");
    EXPECT_TRUE(m.present);
    EXPECT_EQ(m.title, "Conexao encerrada");
    EXPECT_EQ(m.text, "A conexao com o console foi encerrada.");
  }
  const StreamQuitMessage six = streamQuitMessage(false, 6, "too old");
  EXPECT_EQ(six.title, "Session has quit");
  EXPECT_EQ(six.text, "Streaming session ended:\nRP-Version mismatch\nReason: \"too old\"");
  // A null reason string leaves out the whole Reason line instead of printing empty quotes.
  const StreamQuitMessage bare = streamQuitMessage(true, 6, QString());
  EXPECT_EQ(bare.text, "Streaming session ended:\nRP-Version mismatch");
}

}  // namespace
