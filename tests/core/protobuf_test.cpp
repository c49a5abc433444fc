// The stream protocol's messages: known encodings, round trips checked against protoc's raw
// decoder, bounded strings and bytes, missing required fields, and the resolution limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protobuf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns the wire bytes, or an empty vector when encoding fails. The capacity is a hard limit, so
// a test can prove an exact length: the disconnect message encodes into 26 bytes and comes back
// empty at 25. A good message is never empty, because its required type alone takes two bytes.
Bytes encode(const tkproto_TakionMessage &msg, size_t capacity = 4096) {
  Bytes out(capacity);
  pb_ostream_t stream = pb_ostream_from_buffer(out.data(), out.size());
  // The encode callbacks run inside this call, so whatever their arg pointers name must still be
  // alive here, but need not outlive it.
  if (!pb_encode(&stream, tkproto_TakionMessage_fields, &msg)) return {};
  // The vector was sized to the full capacity; without this cut the comparisons would see trailing
  // zeros.
  out.resize(stream.bytes_written);
  return out;
}

// The caller sets the decode callbacks in msg beforehand, and nanopb leaves callback fields alone
// when it resets the rest to defaults. Fields are stored as they are read, so a false result can
// leave msg and its buffers partly filled.
bool decode(const Bytes &bytes, tkproto_TakionMessage *msg) {
  pb_istream_t stream = pb_istream_from_buffer(bytes.data(), bytes.size());
  return pb_decode(&stream, tkproto_TakionMessage_fields, msg);
}

// What protoc's schema-less decoder makes of the bytes.
std::string protoc_decode_raw(const Bytes &bytes) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/vexlin_pb_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  // The stream takes over the descriptor, so the one fclose below closes both.
  FILE *f = fdopen(fd, "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  // Closing flushes the buffered bytes to disk; protoc would otherwise read a short or empty file.
  fclose(f);
  // Error output is merged into the result, so when protoc is absent or rejects the bytes its
  // complaint appears in the failure message that prints the raw text.
  std::string cmd = std::string("protoc --decode_raw < ") + path + " 2>&1";
  std::string text;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) text.append(chunk, n);
    pclose(p);
  }
  // pclose has waited for the command by now, so nothing still reads the file.
  remove(path);
  return text;
}

// Takes the length from size and not from a terminator, so zero bytes survive, as the four of the
// encrypted key must.
std::string str(const vexlin_pb_decode_buf_t &b) { return std::string(reinterpret_cast<char *>(b.data), b.size); }

// A hand-written message body: varint fields and length-delimited fields.
struct Writer {
  // Fields land here in call order with no checking, which lets a test drop a required field,
  // repeat one or use an undefined tag. A finished body is passed to bytes() of another Writer to
  // nest it.
  Bytes out;
  // Writes seven bits at a time, lowest first, with the top bit set while more follow. For 300 the
  // first round gives 0x2c with 2 left over, so the output is 0xac 0x02.
  void varint(uint64_t v) {
    // The body runs once even for 0, which must still produce one zero byte.
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      out.push_back(static_cast<uint8_t>(b | (v ? 0x80 : 0)));
    } while (v);
  }
  Writer &u(uint32_t tag, uint64_t v) {
    // The low three bits are the wire type, 0 for a varint, so tag 1 becomes 0x08.
    varint(tag << 3);
    varint(v);
    return *this;
  }
  Writer &bytes(uint32_t tag, const Bytes &b) {
    // Wire type 2 marks a length-delimited field. Tag 10 gives 0x52; tag 32 gives 258, which needs
    // two bytes, 0x82 0x02.
    varint(tag << 3 | 2);
    varint(b.size());
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
};

}  // namespace

TEST(Protobuf, PayloadlessMessagesAreTheirTypeOnly) {
  for (uint32_t type : {VEXLIN_TAKION_MSG_HEARTBEAT, VEXLIN_TAKION_MSG_STREAMINFOACK, VEXLIN_TAKION_MSG_IDRREQUEST}) {
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    msg.type = type;
    // The type is written as one byte, which holds for values below 128. The submessages stay out
    // because the zero initialiser leaves their has_ flags false.
    EXPECT_EQ(encode(msg), (Bytes{0x08, static_cast<uint8_t>(type)}));
  }
  // The heartbeat fits the 8 bytes it is given, the ack its 3.
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_HEARTBEAT;
  EXPECT_EQ(encode(msg, 8), (Bytes{0x08, 0x03}));
}

TEST(Protobuf, ClientDisconnectIsTwentySixBytesAndItsReasonIsBounded) {
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_DISCONNECT;
  // nanopb leaves an optional submessage out while its flag is false, whatever its fields hold.
  msg.has_disconnect_payload = true;
  msg.disconnect_payload.reason.funcs.encode = vexlin_pb_encode_string;
  msg.disconnect_payload.reason.arg = const_cast<char *>("Client Disconnecting");
  Bytes bytes = encode(msg, 26);
  // Type 8 is 08 08; field 10 with 22 bytes is 52 16; inside it field 1 with 20 characters is 0a
  // 14. That makes 2 + 2 + 2 + 20 = 26 bytes.
  Bytes expected = {0x08, 0x08, 0x52, 0x16, 0x0a, 0x14};
  for (char c : std::string("Client Disconnecting")) expected.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 26u);
  EXPECT_TRUE(encode(msg, 25).empty());

  uint8_t reason[255];
  // Resets the buffer to capacity 255 and size 0 on each call, so text left by an earlier decode
  // can't satisfy a later check. It also demands the has_ flag, so success means the submessage
  // was really there.
  auto decode_reason = [&](const Bytes &b, vexlin_pb_decode_buf_t *buf) {
    *buf = {sizeof reason, 0, reason};
    tkproto_TakionMessage in = tkproto_TakionMessage_init_zero;
    in.disconnect_payload.reason.funcs.decode = vexlin_pb_decode_buf;
    in.disconnect_payload.reason.arg = buf;
    return decode(b, &in) && in.has_disconnect_payload;
  };
  vexlin_pb_decode_buf_t buf;
  ASSERT_TRUE(decode_reason(bytes, &buf));
  EXPECT_EQ(str(buf), "Client Disconnecting");

  // 255 is exactly the capacity. One byte more has to fail the whole decode and leave size at 0,
  // not store a shortened reason.
  for (size_t len : {255u, 256u}) {
    SCOPED_TRACE(len);
    Bytes body = Writer().bytes(1, Bytes(len, 'r')).out;
    Bytes wire = Writer().u(1, VEXLIN_TAKION_MSG_DISCONNECT).bytes(10, body).out;
    EXPECT_EQ(decode_reason(wire, &buf), len == 255);
    EXPECT_EQ(buf.size, len == 255 ? 255u : 0u);
  }
  // A Disconnect without its reason is not a Disconnect.
  EXPECT_FALSE(decode_reason(Writer().u(1, VEXLIN_TAKION_MSG_DISCONNECT).bytes(10, {}).out, &buf));
}

TEST(Protobuf, BigRoundTripsAndProtocSeesItsFields) {
  const char *session_key = "SessionIdText0123";
  const char *launch_spec = "bGF1bmNoc3BlYw==";
  Bytes pub(65, 0x04), sig(32, 0x5a);
  // The first byte stays 0x04 and the others run from 1 to 64, so a shifted or cut key would show
  // in the comparison.
  for (size_t i = 1; i < pub.size(); i++) pub[i] = static_cast<uint8_t>(i);
  // The size comes first, then the data pointer. These point into the vectors, which must not be
  // resized before the encode.
  vexlin_pb_buf_t pub_buf{pub.size(), pub.data()}, sig_buf{sig.size(), sig.data()};

  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_BIG;
  msg.has_big_payload = true;
  tkproto_BigPayload &big = msg.big_payload;
  big.client_version = 12;
  // The inner braces pick the encode member of the callback's function union and the second value
  // is its arg.
  big.session_key = {{.encode = vexlin_pb_encode_string}, const_cast<char *>(session_key)};
  big.launch_spec = {{.encode = vexlin_pb_encode_string}, const_cast<char *>(launch_spec)};
  // This callback gets no arg; it supplies the four zero bytes that are read back into kb below.
  big.encrypted_key.funcs.encode = vexlin_pb_encode_zero_encrypted_key;
  big.ecdh_pub_key = {{.encode = vexlin_pb_encode_buf}, &pub_buf};
  big.ecdh_sig = {{.encode = vexlin_pb_encode_buf}, &sig_buf};
  Bytes bytes = encode(msg, 3072);
  ASSERT_FALSE(bytes.empty());

  std::string raw = protoc_decode_raw(bytes);
  // The type shows as 0, so a required field is written even when its value is zero. protoc prints
  // bytes as octal escapes, hence \004\001\002 for the start of the key.
  EXPECT_NE(raw.find("1: 0\n2 {\n  1: 12\n  2: \"SessionIdText0123\"\n  3: \"bGF1bmNoc3BlYw==\"\n"
                     "  4: \"\\000\\000\\000\\000\"\n  5: \"\\004\\001\\002"),
            std::string::npos)
      << raw;
  // 0x5a prints as Z, 32 times, and the closing brace right after it shows that field 6 ends the
  // submessage.
  EXPECT_NE(raw.find("  6: \"ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ\"\n}"), std::string::npos) << raw;

  uint8_t s[64], l[64], k[8], p[128], g[32];
  // Each holds capacity, filled size and destination. The capacities differ from the expected
  // lengths, so the sizes checked later must come from the decoder.
  vexlin_pb_decode_buf_t sb{sizeof s, 0, s}, lb{sizeof l, 0, l}, kb{sizeof k, 0, k}, pb{sizeof p, 0, p},
      gb{sizeof g, 0, g};
  tkproto_TakionMessage in = tkproto_TakionMessage_init_zero;
  in.big_payload.session_key = {{.decode = vexlin_pb_decode_buf}, &sb};
  in.big_payload.launch_spec = {{.decode = vexlin_pb_decode_buf}, &lb};
  in.big_payload.encrypted_key = {{.decode = vexlin_pb_decode_buf}, &kb};
  in.big_payload.ecdh_pub_key = {{.decode = vexlin_pb_decode_buf}, &pb};
  in.big_payload.ecdh_sig = {{.decode = vexlin_pb_decode_buf}, &gb};
  ASSERT_TRUE(decode(bytes, &in));
  ASSERT_TRUE(in.has_big_payload);
  EXPECT_EQ(in.big_payload.client_version, 12u);
  EXPECT_EQ(str(sb), session_key);
  EXPECT_EQ(str(lb), launch_spec);
  EXPECT_EQ(str(kb), std::string(4, '\0'));
  EXPECT_EQ(Bytes(p, p + pb.size), pub);
  EXPECT_EQ(Bytes(g, g + gb.size), sig);
}

namespace {

// A console's BANG, with its key and signature of the given lengths.
Bytes bang(bool with_version_accepted, size_t key_size, size_t sig_size, bool with_text = true) {
  Writer body;
  body.u(1, 7).u(2, 0).u(3, 1);
  if (with_version_accepted) body.u(4, 1);
  if (with_text) body.bytes(5, Bytes{'o', 'k'});
  body.bytes(8, Bytes(key_size, 0x04)).bytes(9, Bytes(sig_size, 0x33));
  return Writer().u(1, VEXLIN_TAKION_MSG_BANG).bytes(3, body.out).out;
}

struct BangIn {
  // The capacities, 128 and 32, are the bounds under test. The callbacks point at this object's
  // own members, so it must be used in place: a copy would still write into the original.
  uint8_t key[128], sig[32];
  vexlin_pb_decode_buf_t key_buf{sizeof key, 0, key}, sig_buf{sizeof sig, 0, sig};
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  BangIn() {
    // Field 5 gets no callback. nanopb then skips its content but still counts the field as
    // present, so leaving it out fails the decode.
    msg.bang_payload.ecdh_pub_key = {{.decode = vexlin_pb_decode_buf}, &key_buf};
    msg.bang_payload.ecdh_sig = {{.decode = vexlin_pb_decode_buf}, &sig_buf};
  }
};

}  // namespace

TEST(Protobuf, BangRoundTripsWithinItsKeyAndSignatureBounds) {
  Bytes bytes = bang(true, 65, 32);
  std::string raw = protoc_decode_raw(bytes);
  EXPECT_NE(raw.find("1: 1\n3 {\n  1: 7\n  2: 0\n  3: 1\n  4: 1\n  5: \"ok\"\n  8: \"\\004"), std::string::npos)
      << raw;
  {
    BangIn in;
    ASSERT_TRUE(decode(bytes, &in.msg));
    ASSERT_TRUE(in.msg.has_bang_payload);
    EXPECT_TRUE(in.msg.bang_payload.version_accepted);
    EXPECT_TRUE(in.msg.bang_payload.encrypted_key_accepted);
    EXPECT_EQ(in.key_buf.size, 65u);
    EXPECT_EQ(in.sig_buf.size, 32u);
    // Re-encoding what was read gives the console's bytes back.
    vexlin_pb_buf_t key{in.key_buf.size, in.key}, sig{in.sig_buf.size, in.sig};
    tkproto_TakionMessage out = in.msg;
    // The decoder dropped this text, so it is supplied again. The two byte fields below also need
    // new callbacks, because encode and decode share one union and the copied message still holds
    // decode functions.
    out.bang_payload.field_5 = {{.encode = vexlin_pb_encode_string}, const_cast<char *>("ok")};
    out.bang_payload.ecdh_pub_key = {{.encode = vexlin_pb_encode_buf}, &key};
    out.bang_payload.ecdh_sig = {{.encode = vexlin_pb_encode_buf}, &sig};
    EXPECT_EQ(encode(out), bytes);
  }
  struct Case {
    const char *name;
    Bytes bytes;
    bool ok;
  } cases[] = {
      {"largest key and signature", bang(true, 128, 32), true},
      {"key over 128 bytes", bang(true, 129, 32), false},
      {"signature over 32 bytes", bang(true, 65, 33), false},
      {"version-accepted flag missing", bang(false, 65, 32), false},
      // A required text the client does not read is still required.
      {"required text 5 missing", bang(true, 65, 32, false), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new target for each case, so sizes start at 0 and nothing carries over.
    BangIn in;
    EXPECT_EQ(decode(c.bytes, &in.msg), c.ok);
  }
}

namespace {

struct Resolution {
  uint32_t width, height;
  Bytes header;
};

// Called for the repeated field as a whole, so it writes the tag itself before each entry. nanopb
// runs it more than once, first to measure the enclosing submessage and then to write it, so it
// must give the same output each time and leave the list unchanged. An empty list writes nothing.
bool encode_resolutions(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg) {
  for (const Resolution &r : *static_cast<const std::vector<Resolution> *>(*arg)) {
    // The header and res can be locals, since the submessage is fully written before the iteration
    // ends.
    vexlin_pb_buf_t header{r.header.size(), r.header.data()};
    tkproto_ResolutionPayload res = tkproto_ResolutionPayload_init_zero;
    res.width = r.width;
    res.height = r.height;
    res.video_header = {{.encode = vexlin_pb_encode_buf}, &header};
    if (!pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, tkproto_ResolutionPayload_fields, &res))
      return false;
  }
  return true;
}

Bytes stream_info(const std::vector<Resolution> &resolutions, const Bytes &audio_header) {
  vexlin_pb_buf_t audio{audio_header.size(), audio_header.data()};
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_STREAMINFO;
  msg.has_stream_info_payload = true;
  msg.stream_info_payload.resolution = {{.encode = encode_resolutions}, const_cast<std::vector<Resolution> *>(&resolutions)};
  msg.stream_info_payload.audio_header = {{.encode = vexlin_pb_encode_buf}, &audio};
  // One mebibyte leaves room for the 65537-byte header. Running out here would return no bytes,
  // which also fail to decode, and a refusal case would then pass without reaching the limit it
  // tests.
  return encode(msg, 1 << 20);
}

struct StreamInfoIn {
  vexlin_pb_resolution_list_t list{};
  // Exactly the length of kAudioHeader, so a 15-byte header has to be refused.
  uint8_t audio[14];
  vexlin_pb_decode_buf_t audio_buf{sizeof audio, 0, audio};
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  StreamInfoIn() {
    msg.stream_info_payload.resolution = {{.decode = vexlin_pb_decode_resolution}, &list};
    msg.stream_info_payload.audio_header = {{.decode = vexlin_pb_decode_buf}, &audio_buf};
  }
  // The list owns what the decoder stored in it, so it is released here after a failed decode too.
  // Like BangIn, this object must not be copied.
  ~StreamInfoIn() { vexlin_pb_resolution_list_free(&list); }
};

const Bytes kAudioHeader = {0x02, 0x10, 0x00, 0x00, 0xbb, 0x80, 0x00, 0x00, 0x01, 0xe0, 0x00, 0x00, 0x00, 0x00};

}  // namespace

TEST(Protobuf, StreamInfoRoundTripsWithPaddedCodecHeaders) {
  Bytes sps = {0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x28};
  // The 300-byte header needs a two-byte length on the wire, the first one a single byte.
  std::vector<Resolution> resolutions = {{1920, 1080, sps}, {1280, 720, Bytes(300, 0xab)}};
  Bytes bytes = stream_info(resolutions, kAudioHeader);
  std::string raw = protoc_decode_raw(bytes);
  // In the expected text 0x67 0x64 print as gd and 0x28 as an opening parenthesis; the other
  // header bytes are octal escapes.
  EXPECT_NE(raw.find("1: 13\n15 {\n  1 {\n    1: 1920\n    2: 1080\n    3: \"\\000\\000\\000\\001gd\\000(\"\n  }\n"
                     "  1 {\n    1: 1280\n    2: 720\n"),
            std::string::npos)
      << raw;
  EXPECT_NE(raw.find("  2: \"\\002\\020\\000\\000\\273\\200"), std::string::npos) << raw;

  StreamInfoIn in;
  ASSERT_TRUE(decode(bytes, &in.msg));
  ASSERT_TRUE(in.msg.has_stream_info_payload);
  EXPECT_EQ(Bytes(in.audio, in.audio + in.audio_buf.size), kAudioHeader);
  // Stops the test on a wrong count, because the loop below indexes two profiles.
  ASSERT_EQ(in.list.count, 2u);
  for (size_t i = 0; i < 2; i++) {
    const vexlin_video_profile_t &p = in.list.profiles[i];
    EXPECT_EQ(p.width, resolutions[i].width);
    EXPECT_EQ(p.height, resolutions[i].height);
    ASSERT_EQ(p.header_size, resolutions[i].header.size());
    EXPECT_EQ(Bytes(p.header, p.header + p.header_size), resolutions[i].header);
    // Looks past header_size on purpose: the decoder must allocate 64 extra zero bytes after each
    // header and not count them in the size.
    EXPECT_EQ(Bytes(p.header + p.header_size, p.header + p.header_size + 64), Bytes(64, 0));
  }
  // The microphone's STREAMINFO carries the audio header alone.
  StreamInfoIn mic;
  ASSERT_TRUE(decode(stream_info({}, kAudioHeader), &mic.msg));
  EXPECT_EQ(mic.list.count, 0u);
  EXPECT_EQ(mic.audio_buf.size, 14u);
}

TEST(Protobuf, StreamInfoResolutionLimits) {
  Bytes header(16, 0x42);
  std::vector<Resolution> eight(8, Resolution{1280, 720, header}), nine(9, Resolution{1280, 720, header});
  // The cases sit on both sides of each limit: width 1920 and 1921, height 1088 and 1089, header
  // 65536 and 65537 bytes, eight entries and nine. One bad entry fails the whole message, even
  // after a good one.
  struct Case {
    const char *name;
    std::vector<Resolution> resolutions;
    Bytes audio;
    bool ok;
  } cases[] = {
      {"1920x1088", {{1920, 1088, header}}, kAudioHeader, true},
      {"1x1", {{1, 1, header}}, kAudioHeader, true},
      {"1921 wide", {{1921, 1080, header}}, kAudioHeader, false},
      {"1089 high", {{1920, 1089, header}}, kAudioHeader, false},
      {"no width", {{0, 720, header}}, kAudioHeader, false},
      {"no height", {{1280, 0, header}}, kAudioHeader, false},
      {"empty codec header", {{1280, 720, {}}}, kAudioHeader, false},
      {"65536-byte codec header", {{1280, 720, Bytes(65536, 1)}}, kAudioHeader, true},
      {"65537-byte codec header", {{1280, 720, Bytes(65537, 1)}}, kAudioHeader, false},
      {"bad entry after a good one", {{1280, 720, header}, {2560, 1440, header}}, kAudioHeader, false},
      {"eight resolutions", eight, kAudioHeader, true},
      {"nine resolutions", nine, kAudioHeader, false},
      {"audio header of 15 bytes", {{1280, 720, header}}, Bytes(15, 1), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StreamInfoIn in;
    vexlin_log_t quiet;
    // The refusals log, so these cases get a logger with an empty level mask to keep the output
    // readable.
    vexlin_log_init(&quiet, 0, nullptr, nullptr);
    in.list.log = &quiet;
    EXPECT_EQ(decode(stream_info(c.resolutions, c.audio), &in.msg), c.ok);
    // Holds for the refused nine-entry message as well: the count must not pass eight.
    EXPECT_LE(in.list.count, 8u);
  }
}

TEST(Protobuf, ResolutionWithoutItsCodecHeaderFailsAndLogs) {
  // Written by hand because encode_resolutions puts a header field into each entry, even an empty
  // one.
  Bytes res = Writer().u(1, 1280).u(2, 720).out;
  Bytes body = Writer().bytes(1, res).bytes(2, kAudioHeader).out;
  Bytes wire = Writer().u(1, VEXLIN_TAKION_MSG_STREAMINFO).bytes(15, body).out;
  std::string logged;
  vexlin_log_t log;
  // A lambda without captures converts to the plain function pointer the logger takes; the string
  // travels through the user pointer.
  vexlin_log_init(&log, VEXLIN_LOG_ALL, [](uint32_t, const char *text, void *user) {
    *static_cast<std::string *>(user) += text;
  }, &logged);
  StreamInfoIn in;
  in.list.log = &log;
  EXPECT_FALSE(decode(wire, &in.msg));
  // Compared for equality, so the refusal must log this one message and nothing more.
  EXPECT_EQ(logged, "quality_accepted invalid profile");
}

TEST(Protobuf, InfoLackingAnyOneOfItsThirteenFieldsFails) {
  // Round 0 leaves nothing out and is the control: it proves the body is valid, so the 13 failures
  // come from the absent field alone.
  for (uint32_t missing = 0; missing <= 13; missing++) {
    SCOPED_TRACE(missing);
    Writer body;
    for (uint32_t tag = 1; tag <= 13; tag++)
      if (tag != missing) body.u(tag, 100 + tag);
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    bool ok = decode(Writer().u(1, VEXLIN_TAKION_MSG_INFO).bytes(4, body.out).out, &msg);
    EXPECT_EQ(ok, missing == 0);
    if (ok) {
      // Each field carries 100 plus its tag, so 101 and 113 show that the first and last values
      // reached the right members.
      EXPECT_EQ(msg.info_payload.effective_bw, 101u);
      EXPECT_EQ(msg.info_payload.min_fps, 113u);
    }
  }
}

TEST(Protobuf, EnvelopeRulesAndRepeatedVersions) {
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  // Without its type there is no message; unknown tags (7 is not defined) are skipped.
  EXPECT_FALSE(decode(Writer().bytes(10, Writer().bytes(1, {'x'}).out).out, &msg));
  msg = tkproto_TakionMessage_init_zero;
  // One unknown field is length-delimited and the other a varint, so skipping is checked for both
  // wire types.
  ASSERT_TRUE(decode(Writer().u(1, VEXLIN_TAKION_MSG_HEARTBEAT).bytes(7, {1, 2, 3}).u(99, 5).out, &msg));
  EXPECT_EQ(msg.type, 3u);

  uint32_t versions[5] = {9, 12, 7, 3, 1};
  // The count is separate from the array, so the same five values serve for lists of two, four and
  // five.
  vexlin_pb_list_t list{versions, 2};
  msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_TAKIONPROTOCOLREQUEST;
  msg.has_takion_protocol_request_payload = true;
  msg.takion_protocol_request_payload.versions = {{.encode = vexlin_pb_encode_list}, &list};
  // Type 31 is 08 1f. Field 31 is 31 * 8 + 2 = 250, written fa 01, followed by length 4. The
  // versions 9 and 12 each repeat the tag byte 08, so the list is not packed.
  EXPECT_EQ(encode(msg), (Bytes{0x08, 0x1f, 0xfa, 0x01, 0x04, 0x08, 0x09, 0x08, 0x0c}));
  list.count = 4;
  EXPECT_FALSE(encode(msg).empty());
  // Four is the most the callback accepts; a fifth makes the encode fail instead of dropping an
  // entry.
  list.count = 5;
  EXPECT_TRUE(encode(msg).empty());

  // The ack's version is optional; the controller connection leaves its tag 1 out.
  msg = tkproto_TakionMessage_init_zero;
  // A zero-length submessage still counts as present, so the has_ flag must be set.
  ASSERT_TRUE(decode(Writer().u(1, VEXLIN_TAKION_MSG_TAKIONPROTOCOLREQUESTACK).bytes(32, {}).out, &msg));
  EXPECT_TRUE(msg.has_takion_protocol_request_ack_payload);
  msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_CONTROLLERCONNECTION;
  msg.has_controller_connection_payload = true;
  msg.controller_connection_payload.has_connected = true;
  msg.controller_connection_payload.connected = true;
  msg.controller_connection_payload.has_controller_type = true;
  msg.controller_connection_payload.controller_type = 6;
  // Type 21 is 08 15 and field 22 is b2 01 with length 4. Inside, 10 01 is field 2 and 18 06 is
  // field 3.
  EXPECT_EQ(encode(msg), (Bytes{0x08, 0x15, 0xb2, 0x01, 0x04, 0x10, 0x01, 0x18, 0x06}));
}

TEST(Protobuf, AllocatedBytesTakeTheLastValueWithoutLeaking) {
  // Starts with no data, because the callback allocates. It runs once for each occurrence of the
  // field, so on the second it has to release the three bytes of the first before keeping 4 and 5.
  vexlin_pb_alloc_buf_t buf{};
  tkproto_PeriodicTimestampPayload ts = tkproto_PeriodicTimestampPayload_init_zero;
  ts.field_1 = {{.decode = vexlin_pb_decode_buf_alloc}, &buf};
  Bytes wire = Writer().bytes(1, {1, 2, 3}).bytes(1, {4, 5}).u(2, 9).out;
  pb_istream_t stream = pb_istream_from_buffer(wire.data(), wire.size());
  ASSERT_TRUE(pb_decode(&stream, tkproto_PeriodicTimestampPayload_fields, &ts));
  EXPECT_EQ(Bytes(buf.data, buf.data + buf.size), (Bytes{4, 5}));
  // The buffer belongs to the caller after the decode and is released with free.
  free(buf.data);
}
