// The JSON reporter: the results of a run as one JSON object, for scripts and fleet tools.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions.h"

class JsonReport {
  public:
    // Takes the values out of the results while the records they point to are still valid
    // (before the teardown closes the connection). A failed call is listed in the errors.
    void addResults(const std::vector<ActionResult>& results);
    // One entry of the errors array.
    void addError(const std::string& action, const std::string& message);
    // The object: every action asked for under its key, in table order (null when it brought
    // no value), then "errors". Pure ASCII: everything else is \u-escaped, so the locale's
    // conversion cannot touch it; bytes that are no UTF-8 become U+FFFD.
    void write(std::ostream& out) const;

  private:
    // The array of the lists handed over: one entry per list of the file, in its order.
    void addListResult(const Action& action, nlohmann::ordered_json value);

    nlohmann::ordered_json values_ = nlohmann::ordered_json::object();
    nlohmann::ordered_json errors_ = nlohmann::ordered_json::array();
};
