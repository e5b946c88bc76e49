/*
 * Publishes a Manager's activity to a metrics registry. The login, logout, kick-out and refresh
 * counts are stored counters which the Manager increments as things happen; the renewal counts are
 * not stored here but read from RenewalStats when the registry asks. Those callbacks hold a plain
 * reference to the Manager, so they must be gone before it is.
 */
#include "veltra/core/manager/internal/manager_counters.h"

#include <string>
#include <utility>
#include <vector>

namespace veltra::core::manager {
namespace {

constexpr std::string_view kRenewalsHelp =
    "Token renewals after checks: queued, coalesced with one already waiting, or dropped because "
    "the queue was full.";

// All outcomes share one metric name and help text and differ only in the label value. The
// returned Hook has to be kept, as the series is tied to it.
platform::metrics::Hook RenewalSeries(platform::metrics::Registry& r, std::string outcome,
                                      std::function<double()> read) {
  return r.AddCounterFunction("veltra_renewals_total", kRenewalsHelp, {"outcome"},
                              {std::move(outcome)}, std::move(read));
}

}  // namespace

// The parameter is moved from first, so the other initialisers go through the member Registry; it
// must stay declared ahead of them, since members are initialised in declaration order.
Manager::Counters::Counters(std::shared_ptr<platform::metrics::Registry> registry,
                            const Manager& manager)
    : Registry(std::move(registry)),
      Logins(Registry->AddCounter("veltra_logins_total",
                                  "Logins that issued a token (with or without a refresh token).")),
      Logouts(Registry->AddCounter("veltra_logouts_total",
                                   "Logouts done: of one token, or of every token of an account.")),
      Kickouts(
          Registry->AddCounter("veltra_kickouts_total", "Kick-outs of an account's device done.")),
      Refreshes(Registry->AddCounter("veltra_refreshes_total",
                                     "Refresh tokens traded for a new token and refresh token.")),
      RefreshReuses(Registry->AddCounter(
          "veltra_refresh_reuse_detections_total",
          "Refresh tokens presented again after use, each ending its whole family.")),
      Queued(
          RenewalSeries(*Registry, "queued",
                        [&manager] { return static_cast<double>(manager.RenewalStats().Queued); })),
      Coalesced(RenewalSeries(
          *Registry, "coalesced",
          [&manager] { return static_cast<double>(manager.RenewalStats().Coalesced); })),
      Dropped(RenewalSeries(*Registry, "dropped", [&manager] {
        // Full counts the renewals that met a full queue, shown under the label "dropped".
        return static_cast<double>(manager.RenewalStats().Full);
      })) {}

}  // namespace veltra::core::manager
