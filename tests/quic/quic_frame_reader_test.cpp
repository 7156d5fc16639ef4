/*
 * Tests FrameReader on frames made of a 4-byte big-endian length prefix and that many payload
 * bytes. feed returns how many bytes it consumed and stops at the frame's end. The state moves
 * through Length, Payload, and then Complete or TooLarge.
 */
#include <gtest/gtest.h>

#include <string>

#include "quic_frame_reader.hpp"

namespace {

using tallyglass_core::quic_consumer::FrameReader;
using State = FrameReader::State;

// Builds the prefix most significant byte first, so 258 gives the bytes 0, 0, 1, 2.
std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
            static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

TEST(FrameReader, WholeMessageAtOnceLeavesTheRest) {
    FrameReader r;
    const std::string wire = be32(5) + "hello" + "trailing";
    // 9 is the 4 prefix bytes plus 5 payload bytes, and "trailing" stays unconsumed; once
    // Complete, the reader accepts nothing more.
    EXPECT_EQ(r.feed(wire), 9u);
    EXPECT_EQ(r.state(), State::Complete);
    EXPECT_EQ(r.payload(), "hello");
    EXPECT_EQ(r.feed("more"), 0u);
}

TEST(FrameReader, ByteByByte) {
    FrameReader r;
    const std::string wire = be32(3) + "abc";
    for (char c : wire) {
        EXPECT_FALSE(r.done());
        EXPECT_EQ(r.feed(std::string_view(&c, 1)), 1u);
    }
    EXPECT_EQ(r.state(), State::Complete);
    EXPECT_EQ(r.payload(), "abc");
}

TEST(FrameReader, LengthSplitAcrossChunks) {
    FrameReader r;
    // Two of the four prefix bytes are not enough, so the reader stays in Length.
    EXPECT_EQ(r.feed(be32(258).substr(0, 2)), 2u);
    EXPECT_EQ(r.state(), State::Length);
    EXPECT_EQ(r.feed(be32(258).substr(2)), 2u);
    EXPECT_EQ(r.state(), State::Payload);
    EXPECT_EQ(r.announced(), 258u);
}

TEST(FrameReader, ZeroLengthIsCompleteAndEmpty) {
    FrameReader r;
    EXPECT_EQ(r.feed(be32(0) + "x"), 4u);
    EXPECT_EQ(r.state(), State::Complete);
    EXPECT_TRUE(r.payload().empty());
}

TEST(FrameReader, LimitIsInclusive) {
    FrameReader at;
    at.feed(be32(1'000'000));
    EXPECT_EQ(at.state(), State::Payload);
    FrameReader over;
    // Only the prefix is consumed once the announced length is past the 1,000,000 limit; no
    // payload byte is taken, then or on later feeds.
    EXPECT_EQ(over.feed(be32(1'000'001) + "abc"), 4u);
    EXPECT_EQ(over.state(), State::TooLarge);
    EXPECT_EQ(over.announced(), 1'000'001u);
    EXPECT_EQ(over.feed("abc"), 0u);
    FrameReader huge;
    huge.feed(be32(0xffffffffu));
    EXPECT_EQ(huge.state(), State::TooLarge);
}

}  // namespace
