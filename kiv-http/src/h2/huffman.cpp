#include "h2/huffman.hpp"

#include <array>

namespace kiv::http::h2::huffman {
namespace {

struct Code {
  std::uint32_t bits;   // right-aligned
  std::uint8_t length;  // in bits
};

// The code of each byte value, then of the end-of-string symbol (256). The code is canonical:
// codes of one length are consecutive in symbol order.
constexpr Code CODES[257] = {
    {0x1ff8, 13},     {0x7fffd8, 23},   {0xfffffe2, 28},  {0xfffffe3, 28},  {0xfffffe4, 28},
    {0xfffffe5, 28},  {0xfffffe6, 28},  {0xfffffe7, 28},  {0xfffffe8, 28},  {0xffffea, 24},
    {0x3ffffffc, 30}, {0xfffffe9, 28},  {0xfffffea, 28},  {0x3ffffffd, 30}, {0xfffffeb, 28},
    {0xfffffec, 28},  {0xfffffed, 28},  {0xfffffee, 28},  {0xfffffef, 28},  {0xffffff0, 28},
    {0xffffff1, 28},  {0xffffff2, 28},  {0x3ffffffe, 30}, {0xffffff3, 28},  {0xffffff4, 28},
    {0xffffff5, 28},  {0xffffff6, 28},  {0xffffff7, 28},  {0xffffff8, 28},  {0xffffff9, 28},
    {0xffffffa, 28},  {0xffffffb, 28},  {0x14, 6},        {0x3f8, 10},      {0x3f9, 10},
    {0xffa, 12},      {0x1ff9, 13},     {0x15, 6},        {0xf8, 8},        {0x7fa, 11},
    {0x3fa, 10},      {0x3fb, 10},      {0xf9, 8},        {0x7fb, 11},      {0xfa, 8},
    {0x16, 6},        {0x17, 6},        {0x18, 6},        {0x0, 5},         {0x1, 5},
    {0x2, 5},         {0x19, 6},        {0x1a, 6},        {0x1b, 6},        {0x1c, 6},
    {0x1d, 6},        {0x1e, 6},        {0x1f, 6},        {0x5c, 7},        {0xfb, 8},
    {0x7ffc, 15},     {0x20, 6},        {0xffb, 12},      {0x3fc, 10},      {0x1ffa, 13},
    {0x21, 6},        {0x5d, 7},        {0x5e, 7},        {0x5f, 7},        {0x60, 7},
    {0x61, 7},        {0x62, 7},        {0x63, 7},        {0x64, 7},        {0x65, 7},
    {0x66, 7},        {0x67, 7},        {0x68, 7},        {0x69, 7},        {0x6a, 7},
    {0x6b, 7},        {0x6c, 7},        {0x6d, 7},        {0x6e, 7},        {0x6f, 7},
    {0x70, 7},        {0x71, 7},        {0x72, 7},        {0xfc, 8},        {0x73, 7},
    {0xfd, 8},        {0x1ffb, 13},     {0x7fff0, 19},    {0x1ffc, 13},     {0x3ffc, 14},
    {0x22, 6},        {0x7ffd, 15},     {0x3, 5},         {0x23, 6},        {0x4, 5},
    {0x24, 6},        {0x5, 5},         {0x25, 6},        {0x26, 6},        {0x27, 6},
    {0x6, 5},         {0x74, 7},        {0x75, 7},        {0x28, 6},        {0x29, 6},
    {0x2a, 6},        {0x7, 5},         {0x2b, 6},        {0x76, 7},        {0x2c, 6},
    {0x8, 5},         {0x9, 5},         {0x2d, 6},        {0x77, 7},        {0x78, 7},
    {0x79, 7},        {0x7a, 7},        {0x7b, 7},        {0x7ffe, 15},     {0x7fc, 11},
    {0x3ffd, 14},     {0x1ffd, 13},     {0xffffffc, 28},  {0xfffe6, 20},    {0x3fffd2, 22},
    {0xfffe7, 20},    {0xfffe8, 20},    {0x3fffd3, 22},   {0x3fffd4, 22},   {0x3fffd5, 22},
    {0x7fffd9, 23},   {0x3fffd6, 22},   {0x7fffda, 23},   {0x7fffdb, 23},   {0x7fffdc, 23},
    {0x7fffdd, 23},   {0x7fffde, 23},   {0xffffeb, 24},   {0x7fffdf, 23},   {0xffffec, 24},
    {0xffffed, 24},   {0x3fffd7, 22},   {0x7fffe0, 23},   {0xffffee, 24},   {0x7fffe1, 23},
    {0x7fffe2, 23},   {0x7fffe3, 23},   {0x7fffe4, 23},   {0x1fffdc, 21},   {0x3fffd8, 22},
    {0x7fffe5, 23},   {0x3fffd9, 22},   {0x7fffe6, 23},   {0x7fffe7, 23},   {0xffffef, 24},
    {0x3fffda, 22},   {0x1fffdd, 21},   {0xfffe9, 20},    {0x3fffdb, 22},   {0x3fffdc, 22},
    {0x7fffe8, 23},   {0x7fffe9, 23},   {0x1fffde, 21},   {0x7fffea, 23},   {0x3fffdd, 22},
    {0x3fffde, 22},   {0xfffff0, 24},   {0x1fffdf, 21},   {0x3fffdf, 22},   {0x7fffeb, 23},
    {0x7fffec, 23},   {0x1fffe0, 21},   {0x1fffe1, 21},   {0x3fffe0, 22},   {0x1fffe2, 21},
    {0x7fffed, 23},   {0x3fffe1, 22},   {0x7fffee, 23},   {0x7fffef, 23},   {0xfffea, 20},
    {0x3fffe2, 22},   {0x3fffe3, 22},   {0x3fffe4, 22},   {0x7ffff0, 23},   {0x3fffe5, 22},
    {0x3fffe6, 22},   {0x7ffff1, 23},   {0x3ffffe0, 26},  {0x3ffffe1, 26},  {0xfffeb, 20},
    {0x7fff1, 19},    {0x3fffe7, 22},   {0x7ffff2, 23},   {0x3fffe8, 22},   {0x1ffffec, 25},
    {0x3ffffe2, 26},  {0x3ffffe3, 26},  {0x3ffffe4, 26},  {0x7ffffde, 27},  {0x7ffffdf, 27},
    {0x3ffffe5, 26},  {0xfffff1, 24},   {0x1ffffed, 25},  {0x7fff2, 19},    {0x1fffe3, 21},
    {0x3ffffe6, 26},  {0x7ffffe0, 27},  {0x7ffffe1, 27},  {0x3ffffe7, 26},  {0x7ffffe2, 27},
    {0xfffff2, 24},   {0x1fffe4, 21},   {0x1fffe5, 21},   {0x3ffffe8, 26},  {0x3ffffe9, 26},
    {0xffffffd, 28},  {0x7ffffe3, 27},  {0x7ffffe4, 27},  {0x7ffffe5, 27},  {0xfffec, 20},
    {0xfffff3, 24},   {0xfffed, 20},    {0x1fffe6, 21},   {0x3fffe9, 22},   {0x1fffe7, 21},
    {0x1fffe8, 21},   {0x7ffff3, 23},   {0x3fffea, 22},   {0x3fffeb, 22},   {0x1ffffee, 25},
    {0x1ffffef, 25},  {0xfffff4, 24},   {0xfffff5, 24},   {0x3ffffea, 26},  {0x7ffff4, 23},
    {0x3ffffeb, 26},  {0x7ffffe6, 27},  {0x3ffffec, 26},  {0x3ffffed, 26},  {0x7ffffe7, 27},
    {0x7ffffe8, 27},  {0x7ffffe9, 27},  {0x7ffffea, 27},  {0x7ffffeb, 27},  {0xffffffe, 28},
    {0x7ffffec, 27},  {0x7ffffed, 27},  {0x7ffffee, 27},  {0x7ffffef, 27},  {0x7fffff0, 27},
    {0x3ffffee, 26},  {0x3fffffff, 30},
};

constexpr int EOS = 256;

// The code tree: 256 internal nodes (the root is 0), each child either another node (>= 0) or
// a symbol (-1 - symbol).
struct Tree {
  std::int16_t child[256][2]{};
  bool has_child[256][2]{};
  std::uint8_t depth[256]{};
  bool all_ones[256]{};  // the path from the root to the node is all one bits
  int nodes = 1;
};

constexpr Tree build_tree() {
  Tree t;
  t.all_ones[0] = true;
  for (int sym = 0; sym <= EOS; ++sym) {
    int node = 0;
    const Code code = CODES[sym];
    for (int bit = code.length - 1; bit >= 0; --bit) {
      const int b = static_cast<int>((code.bits >> bit) & 1U);
      if (bit == 0) {
        t.child[node][b] = static_cast<std::int16_t>(-1 - sym);
        t.has_child[node][b] = true;
        break;
      }
      if (!t.has_child[node][b]) {
        const int n = t.nodes++;
        t.child[node][b] = static_cast<std::int16_t>(n);
        t.has_child[node][b] = true;
        t.depth[n] = static_cast<std::uint8_t>(t.depth[node] + 1);
        t.all_ones[n] = t.all_ones[node] && b == 1;
      }
      node = t.child[node][b];
    }
  }
  return t;
}

constexpr std::uint8_t EMIT = 1;    // the step ends a symbol
constexpr std::uint8_t ACCEPT = 2;  // the string may end here: the bits since the last symbol
                                    // are at most seven ones
constexpr std::uint8_t FAIL = 4;    // the step reaches the end-of-string code

// A step, packed in one word so that it takes one load and a few shifts: the symbol it ends
// (bits 0-7), its flags (8-15) and the row of the node it reaches, node * 16 (16-27).
using Step = std::uint32_t;
constexpr Step pack(unsigned next, unsigned flags, unsigned symbol) {
  return (next * 16) << 16 | flags << 8 | symbol;
}

// From each node, the effect of the next four bits. No code is shorter than five bits, so a
// step ends at most one symbol.
constexpr std::array<Step, 256 * 16> build_steps() {
  constexpr Tree tree = build_tree();
  static_assert(tree.nodes == 256, "the code must be a complete tree of 257 symbols");
  std::array<Step, 256 * 16> steps{};
  for (int state = 0; state < 256; ++state) {
    for (int nibble = 0; nibble < 16; ++nibble) {
      unsigned flags = 0;
      unsigned symbol = 0;
      int node = state;
      for (int bit = 3; bit >= 0; --bit) {
        const int child = tree.child[node][(nibble >> bit) & 1];
        if (child >= 0) {
          node = child;
          continue;
        }
        const int sym = -1 - child;
        if (sym == EOS) {
          flags = FAIL;
          node = 0;
          break;
        }
        flags = EMIT;
        symbol = static_cast<unsigned>(sym);
        node = 0;
      }
      if (flags != FAIL && tree.all_ones[node] && tree.depth[node] <= 7) flags |= ACCEPT;
      steps[static_cast<std::size_t>(state * 16 + nibble)] =
          pack(static_cast<unsigned>(node), flags, symbol);
    }
  }
  return steps;
}

constexpr std::array<Step, 256 * 16> STEPS = build_steps();

}  // namespace

Expected<std::size_t, HpackErrorKind> decode(std::span<const std::uint8_t> in, char* out) noexcept {
  // The flags of every step are gathered and looked at once at the end: a step that reaches
  // the end-of-string code goes back to the root, so what follows it cannot write more than
  // the bound, and the string is refused anyway.
  char* o = out;
  std::uint32_t row = 0;
  Step seen = 0;
  Step last = pack(0, ACCEPT, 0);
  for (const std::uint8_t byte : in) {
    Step s = STEPS[row + (byte >> 4)];
    *o = static_cast<char>(s);
    o += (s >> 8) & EMIT;
    seen |= s;
    s = STEPS[(s >> 16) + (byte & 0x0fU)];
    *o = static_cast<char>(s);
    o += (s >> 8) & EMIT;
    seen |= s;
    row = s >> 16;
    last = s;
  }
  if (seen & (Step{FAIL} << 8)) [[unlikely]]
    return std::unexpected(HpackErrorKind::HuffmanEos);
  if (!(last & (Step{ACCEPT} << 8))) return std::unexpected(HpackErrorKind::HuffmanPadding);
  return static_cast<std::size_t>(o - out);
}

std::size_t encoded_size(std::string_view s) noexcept {
  std::size_t bits = 0;
  for (const char c : s) bits += CODES[static_cast<std::uint8_t>(c)].length;
  return (bits + 7) / 8;
}

void encode(std::string_view s, std::uint8_t* out) noexcept {
  std::uint64_t acc = 0;  // holds fewer than 8 pending bits between symbols
  unsigned pending = 0;
  for (const char c : s) {
    const Code code = CODES[static_cast<std::uint8_t>(c)];
    acc = (acc << code.length) | code.bits;
    pending += code.length;
    while (pending >= 8) {
      pending -= 8;
      *out++ = static_cast<std::uint8_t>(acc >> pending);
    }
    acc &= (std::uint64_t{1} << pending) - 1;
  }
  if (pending > 0) *out = static_cast<std::uint8_t>((acc << (8 - pending)) | (0xffU >> pending));
}

std::size_t encode_if_shorter(std::string_view s, std::uint8_t* out, std::size_t limit) noexcept {
  // 32 bits leave at a time; the accumulator holds fewer than 32 pending bits plus one code.
  std::uint64_t acc = 0;
  unsigned pending = 0;
  std::uint8_t* o = out;
  std::uint8_t* const stop = out + limit;
  for (const char c : s) {
    const Code code = CODES[static_cast<std::uint8_t>(c)];
    acc = (acc << code.length) | code.bits;
    pending += code.length;
    if (pending >= 32) {
      pending -= 32;
      const auto word = static_cast<std::uint32_t>(acc >> pending);
      o[0] = static_cast<std::uint8_t>(word >> 24);
      o[1] = static_cast<std::uint8_t>(word >> 16);
      o[2] = static_cast<std::uint8_t>(word >> 8);
      o[3] = static_cast<std::uint8_t>(word);
      o += 4;
      if (o >= stop) return 0;
    }
  }
  const unsigned pad = (8 - pending % 8) % 8;
  acc = (acc << pad) | ((1U << pad) - 1);
  pending += pad;
  if (o + pending / 8 >= stop) return 0;
  while (pending > 0) {
    pending -= 8;
    *o++ = static_cast<std::uint8_t>(acc >> pending);
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace kiv::http::h2::huffman
