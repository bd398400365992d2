#pragma once

#include <cstddef>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace webapp {

// Keeps the prints of a report's two lookups, which run at once, in the order they would have
// had one after the other: the second lookup's prints wait until the first has made its last.
// Used on the report's own loop only.
//
//   PrintOrder order;
//   co_await both(getCountryName(code, order.first()), getSpeciesByCountry(.., order.second()));
class PrintOrder {
 public:
  // A lookup's place in the order. The default place waits for nobody and hands on to nobody.
  // A plain handle: it may be copied into a coroutine's arguments.
  class Place {
   public:
    Place() = default;
    // Resumes once the lookups before this one have made their last print (at once for the
    // first). Not cut short by a cancellation: a lookup whose client left still prints its
    // lines, in their place.
    boost::asio::awaitable<void> reached() const;

   private:
    friend class PrintOrder;
    Place(PrintOrder* order, std::size_t index) : order_(order), index_(index) {}
    PrintOrder* order_ = nullptr;
    std::size_t index_ = 0;
  };

  // Hands the turn on to the next lookup when the lookup holding it ends, whichever way.
  class HandOn {
   public:
    explicit HandOn(Place place) : place_(place) {}
    ~HandOn();
    HandOn(const HandOn&) = delete;
    HandOn& operator=(const HandOn&) = delete;

   private:
    Place place_;
  };

  PrintOrder() = default;
  PrintOrder(const PrintOrder&) = delete;
  PrintOrder& operator=(const PrintOrder&) = delete;

  Place first() { return Place(this, 0); }
  Place second() { return Place(this, 1); }

 private:
  void finished(std::size_t index);

  bool firstDone_ = false;
  std::optional<boost::asio::any_io_executor> executor_;  // of the waiting lookup
  std::optional<boost::asio::any_completion_handler<void()>> waiting_;
};

}  // namespace webapp
