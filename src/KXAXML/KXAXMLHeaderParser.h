// A parser for the plain XML that message headers are made of.
//
// Every routed message is parsed without its data part: what remains is a
// root element with a few attributes and a few small children ("cookie",
// "src", "dst"). libxml2 spends most of such a parse setting up its parser
// context, dictionary and input, so the header parser builds the same tree
// directly from the text for the subset of XML that headers use: elements
// and attributes with ASCII names and no namespaces, text, the predefined
// entities and character references, an XML declaration that gives only
// the version 1.0, and the cut marker of the lazy parse. Anything outside that
// subset, and anything malformed, makes it give up (null), and the caller
// parses the text with libxml2, which also reports the errors. Where it does
// answer, the tree is the one libxml2 builds with the options the message
// class uses (blanks kept, entities not loaded).
#pragma once

#include <cstddef>
#include <string>

#include <libxml/tree.h>

// The processing instruction that the lazy parse puts where it cut the data
// element out (the message class removes it from the tree again). Its name
// is secret to the process: a received text cannot hold one, so the one
// found in the partial tree is the one put there.
const std::string& cut_marker();   // "<?name?>"
const xmlChar* cut_marker_name();  // "name"

// The document of text[0..length), or null when the text is outside the
// subset or not well formed. An element with more than
// kHeaderParserAttributes attributes is outside the subset: the parser's
// work per attribute stays bounded.
inline constexpr std::size_t kHeaderParserAttributes = 32;
xmlDocPtr parse_header_text(const char* text, std::size_t length);

// The most attributes one element of a received message may carry: the
// packet header has fourteen. libxml2's work on an element grows with the
// square of its attributes, so a text that passes this bound is refused
// before it is parsed (tens of thousands of them would hold the director's
// loop for seconds).
inline constexpr std::size_t kMaxElementAttributes = 64;

// True when some start tag of text[0..length) may carry more than
// kMaxElementAttributes attributes. One pass; every '<' that may begin a
// start tag is looked at on its own up to the next '<' (no attribute value
// holds one), counting the '=' outside quotes before the tag's '>'. The
// count never falls short of what libxml2 reads, whatever the text holds
// (a parser that stops at the first malformed attribute reads no more), so
// no comment, section or declaration can hide attributes from it.
bool exceeds_attribute_bound(const char* text, std::size_t length);
