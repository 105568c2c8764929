/*
 * Maps the resource word of a request to the route class that answers it. GetRoute, Words and
 * Waits all read the one constant table kResources, so they cannot disagree about which words
 * exist. A word missing from it falls through to the base factory and its not-found route.
 */
#include "webapi.route.factory.v1.hpp"

#include <array>
#include <stdexcept>
#include <string_view>

#include "webapi.route.v1.consolidated.hpp"
#include "webapi.route.v1.info.hpp"
#include "webapi.route.v1.messageAlarm.hpp"
#include "webapi.route.v1.summary.hpp"

namespace webapi {
namespace {

enum class TRouteKind { Info, Summary, Consolidated, MessageAlarm };

struct TResource {
  std::string_view word;
  TRouteKind kind;
};

// Several words may share a kind; the route then tells them apart by the word itself, so a new
// word needs a row here and handling in its route. Words returns them in this order.
constexpr TResource kResources[] = {
    {"info", TRouteKind::Info},
    {"currentstate", TRouteKind::Info},
    {"taglist", TRouteKind::Info},
    {"summary", TRouteKind::Summary},
    {"consolidated", TRouteKind::Consolidated},
    {"overallactive", TRouteKind::Consolidated},
    {"totalpulses", TRouteKind::Consolidated},
    {"alarm", TRouteKind::MessageAlarm},
    {"message", TRouteKind::MessageAlarm},
};

// Exact comparison, so "Info" is not found. The pointer leads into the constant table and stays
// valid; null means unknown.
const TResource* findResource(std::string_view word) {
  for (const TResource& resource : kResources)
    if (resource.word == word) return &resource;
  return nullptr;
}

}  // namespace

// Checked once at start: every version-1 route needs both, on every request.
TRouteFactoryV1::TRouteFactoryV1(std::shared_ptr<const IFormatter> Formatter, const TDaoFactory* DaoFactory)
    : TRouteFactory(std::move(Formatter), DaoFactory) {
  if (FFormatter == nullptr || FDaoFactory == nullptr)
    throw std::invalid_argument("version-1 routes need a formatter and a DAO factory");
}

std::unique_ptr<TRoute> TRouteFactoryV1::GetRoute(TRequestInfo& Request) const {
  const TResource* resource = findResource(Request.Query());
  if (resource == nullptr) return TRouteFactory::GetRoute(Request);
  switch (resource->kind) {
    case TRouteKind::Info:
      return TRoute::Make<TRouteInfoV1>(Request, FFormatter, FDaoFactory);
    case TRouteKind::Summary:
      return TRoute::Make<TRouteSummaryV1>(Request, FFormatter, FDaoFactory);
    case TRouteKind::Consolidated:
      return TRoute::Make<TRouteConsolidatedV1>(Request, FFormatter, FDaoFactory);
    case TRouteKind::MessageAlarm:
      return TRoute::Make<TRouteMessageAlarmV1>(Request, FFormatter, FDaoFactory);
  }
  // Reached only by a kind without a case above; it then answers like an unknown word.
  return TRouteFactory::GetRoute(Request);
}

std::span<const std::string_view> TRouteFactoryV1::Words() const {
  // Computed at compile time from the table. It is static because the returned span only points at
  // the array, which must outlive the call.
  static constexpr auto kWords = [] {
    std::array<std::string_view, std::size(kResources)> words{};
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = kResources[i].word;
    return words;
  }();
  return kWords;
}

// True exactly for the words that GetRoute gives a version-1 route.
bool TRouteFactoryV1::Waits(const TRequestInfo& Request) const {
  return findResource(Request.Query()) != nullptr;
}

}  // namespace webapi
