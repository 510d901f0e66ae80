/*
 * Runs the planned actions once and hands the same results to each reporter present, with the text
 * report last.
 */
#include "action_block.h"

#include "actions.h"
#include "json_report.h"
#include "metrics_report.h"
#include "text_report.h"

void performActions(RunState& run) {
    const std::vector<ActionResult> results = executeActions(*run.management, planActions());
    if (run.json != nullptr) run.json->addResults(results);
    if (run.metrics != nullptr) run.metrics->addResults(results);
    reportText(run, results);
}
