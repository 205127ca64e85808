/*
 * Serves a fixed set of built-in HTML pages by request path. The macro joins string literals at
 * compile time into one document per page, with the title used twice, the page body, and a shared
 * bar of links to every page, so each page is a single constant string. page_for looks the path up
 * in a small table and returns the page or nothing. The match is exact and case-sensitive: "/" and
 * "/home" share a page, as do "/forum" and "/forum/", while "/home/" or "/forum?x" find nothing.
 */
#include "kantova/service/pages.hpp"

#include <array>
#include <utility>

namespace kantova::service {

namespace {

#define KANTOVA_PAGE(title, body)                                                   \
  "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"      \
  "<title>" title "</title>\n</head>\n<body>\n<h1>" title "</h1>\n" body            \
  "<p><a href=\"/home\">首页</a> · <a href=\"/forum\">论坛</a> · "            \
  "<a href=\"/feedback\">意见反馈</a> · <a href=\"/resources\">资源</a> · " \
  "<a href=\"/lyntra\">Lyntra</a></p>\n</body>\n</html>\n"

constexpr std::string_view home = KANTOVA_PAGE("Kantova 官方网站",
                                               "<p>Kantova 把中文文字读成普通话或粤语。</p>\n"
                                               "<p>您看到的是随程序安装的本地页面，无需联网。</p>\n");

constexpr std::string_view forum = KANTOVA_PAGE("Kantova 论坛",
                                                "<p>欢迎来到论坛。新版本发布时，会在这里公布。</p>\n"
                                                "<p>本地版本暂无帖子。</p>\n");

constexpr std::string_view feedback =
    KANTOVA_PAGE("意见反馈", "<p>感谢您使用 Kantova。如有问题或建议，请告诉我们。</p>\n");

constexpr std::string_view resources = KANTOVA_PAGE("资源站", "<p>这里收录与中文发音学习有关的资料。</p>\n");

constexpr std::string_view lyntra = KANTOVA_PAGE("Lyntra", "<p>Lyntra 是同一团队的另一款软件。</p>\n");

#undef KANTOVA_PAGE

// The element count must match the entries listed below.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> pages{{
    {"/", home},
    {"/home", home},
    {"/forum", forum},
    {"/forum/", forum},
    {"/feedback", feedback},
    {"/resources", resources},
    {"/lyntra", lyntra},
}};

}  // namespace

std::optional<std::string_view> page_for(std::string_view path) {
  for (const auto& [p, page] : pages) {
    if (p == path) return page;
  }
  return std::nullopt;
}

}  // namespace kantova::service
