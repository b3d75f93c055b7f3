/*
 * Parses a version resource into a tree of nodes: ParseVersionBlock hands the whole buffer to
 * ParseNode, which then recurses for each child. Each node is a 6-byte header (length, value
 * length, type), then a zero-terminated UTF-16 key, padding to 4 bytes, the value, more padding
 * and the children. All of these must lie within the header's length. Any failed bound discards
 * the whole tree.
 */
#include "version_block.h"

namespace {

// Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
std::size_t AlignUp4(std::size_t offset) { return (offset + 3) & ~static_cast<std::size_t>(3); }

std::uint16_t Word(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

// Parses the node at `offset`, which must end by `end`; offsets count from the
// start of the resource, whose 32-bit alignment the format's padding refers to.
std::optional<VersionNode> ParseNode(const std::uint8_t* base, std::size_t offset, std::size_t end) {
  if (end - offset < 6) return std::nullopt;
  const std::size_t length = Word(base + offset);
  const std::size_t valueLength = Word(base + offset + 2);
  const std::uint16_t type = Word(base + offset + 4);
  // A node must cover at least its header and fit inside its parent; types other than 0 (binary)
  // and 1 (text) are rejected.
  if (length < 6 || length > end - offset || type > 1) return std::nullopt;
  const std::size_t nodeEnd = offset + length;

  VersionNode node;
  node.isText = type == 1;
  std::size_t at = offset + 6;
  for (;;) {
    if (nodeEnd - at < 2) return std::nullopt;
    const char16_t unit = Word(base + at);
    at += 2;
    if (unit == 0) break;
    node.key.push_back(unit);
  }
  at = AlignUp4(at);

  const std::size_t valueBytes = node.isText ? valueLength * 2 : valueLength;
  if (valueBytes > 0) {
    // Padding after the key can carry at past nodeEnd, so that is checked before the subtraction.
    if (at > nodeEnd || valueBytes > nodeEnd - at) return std::nullopt;
    node.value.assign(base + at, base + at + valueBytes);
    if (node.isText) {
      // The text stops at the first zero unit, while value keeps every byte.
      for (std::size_t i = 0; i + 1 < valueBytes; i += 2) {
        const char16_t unit = Word(base + at + i);
        if (unit == 0) break;
        node.text.push_back(unit);
      }
    }
    at = AlignUp4(at + valueBytes);
  }

  while (at < nodeEnd) {
    std::optional<VersionNode> child = ParseNode(base, at, nodeEnd);
    if (!child) return std::nullopt;
    // The child parsed successfully, so its length is at least 6 and the loop always advances.
    const std::size_t childLength = Word(base + at);
    node.children.push_back(std::move(*child));
    at = AlignUp4(at + childLength);
  }
  return node;
}

}  // namespace

const VersionNode* VersionNode::Child(const std::u16string& childKey) const {
  for (const VersionNode& child : children) {
    if (child.key == childKey) return &child;
  }
  return nullptr;
}

std::optional<VersionNode> ParseVersionBlock(const std::uint8_t* bytes, std::size_t size) {
  if (bytes == nullptr) return std::nullopt;
  return ParseNode(bytes, 0, size);
}
