#pragma once
// A parsed JSON text held compactly: one flat array of nodes in document order plus one buffer of decoded
// texts. It keeps what the strict record readers need and a general-purpose tree would lose: every member of
// an object in arrival order (so a repeated key can be noticed), and the exact text of every number.
//
// `Parser` takes the text in pieces of any size (bytes as they arrive from the network) and gives the
// `Document` once the text is complete; exactly one JSON value with only white space around it is accepted.
#include "json/error.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::json {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

class Document;

// A view of one value inside a Document; valid while the Document lives and is not moved from.
class NodeRef {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodeRef;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = NodeRef;

    iterator() = default;
    NodeRef operator*() const { return NodeRef(doc_, index_); }
    iterator& operator++();
    iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(iterator const& a, iterator const& b) { return a.index_ == b.index_; }

   private:
    friend class NodeRef;
    iterator(Document const* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    Document const* doc_ = nullptr;
    std::uint32_t index_ = 0;
  };

  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }
  bool boolean() const;          // the flag of a boolean
  std::string_view text() const; // a string's decoded text, or a number's text exactly as written
  std::string_view key() const;  // the member's name when this value is a member of an object
  std::size_t size() const;      // elements of an array or members of an object (in arrival order)
  iterator begin() const;
  iterator end() const;

 private:
  friend class Document;
  NodeRef(Document const* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  Document const* doc_;
  std::uint32_t index_;
};

class Document {
 public:
  Document() = default;
  NodeRef root() const { return NodeRef(this, 0); }

 private:
  friend class NodeRef;
  friend class Builder;
  struct Node {
    Kind kind = Kind::null;
    bool flag = false;
    std::uint32_t key_offset = 0, key_size = 0;    // name of an object member
    std::uint32_t text_offset = 0, text_size = 0;  // string text or number text
    std::uint32_t end = 0;                         // index one past this node's subtree
    std::uint32_t size = 0;                        // elements or members
  };
  // Block storage: a large text grows it without copying (and briefly doubling) everything read so far.
  std::deque<Node> nodes_;
  std::string chars_;
};

// What a parser lets through beyond strict JSON.
struct ParseOptions {
  // Strings may hold bytes that are not UTF-8 (kept as they came), for a reader that checks each text it keeps
  // and would rather lose one text than the whole document. Escapes must still be well-formed.
  bool allow_invalid_utf8 = false;
};

// Incremental parser. Each piece is consumed whole; once a fault is found every later call gives it again.
class Parser {
 public:
  Parser();
  explicit Parser(ParseOptions options);
  ~Parser();
  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;

  Fault feed(std::string_view piece);
  // Ends the text. Gives the document, or the fault (also a text that stopped early).
  Read<Document> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole text at once.
Read<Document> parse(std::string_view text);
Read<Document> parse(std::string_view text, ParseOptions options);

}  // namespace corvelle::json
