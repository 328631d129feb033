#pragma once
// Which addresses a page may send a request to. A page of the application
// reaches its own pages (the app scheme) and the origins the application names
// (the dashboard server, and whatever a build adds); nothing else, whoever
// starts the request. Pure text functions: no I/O, any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merivane {

// The origin of a web address, in the one form used for comparing:
// "scheme://host" or "scheme://host:port", scheme and host in lower case, the
// scheme's default port left out, user name and password dropped. Only http,
// https, ws and wss addresses with a host have one; anything else (about:,
// data:, mailto:, an address the parser cannot read) has none.
std::optional<std::string> web_origin(std::string_view address);

// An origin from a list the build gives: a web address that is an origin and
// nothing more (no path, query or fragment; a single trailing "/" is allowed),
// in the form web_origin gives. Nothing for anything else.
std::optional<std::string> parse_origin(std::string_view text);

// A list of origins separated by semicolons or white space, each in the form
// web_origin gives. The text of each entry that is not an origin goes to
// `rejected`, when given.
std::vector<std::string> parse_origin_list(std::string_view text, std::vector<std::string>* rejected = nullptr);

// True when a page may send a request to `address`: an application page, or
// an address whose origin is among `origins` (in web_origin's form). A web
// socket reaches the server of the same host and port: ws and wss count as
// http and https.
bool page_may_reach(std::string_view address, const std::vector<std::string>& origins);

// Documents a web view makes itself, without a request to anyone: about:,
// data: and blob: addresses.
bool is_local_document(std::string_view address);

// The content-blocker rules (WebKit's JSON form) that stop every request a
// page makes, of every kind, before it is sent, except those to the
// application's pages and to `origins`.
std::string content_blocker_rules(const std::vector<std::string>& origins);

}  // namespace merivane
