/*
 * Makes, links and frees alert rules: a new rule is zero-filled and owns a copy of its type name,
 * and freeing walks `next`, releasing each rule's parameter record through that rule's own free
 * function, then its name and the rule itself.
 */
#include <cstdlib>

#include "collector/alerts/alert_rule.h"
#include "collector/core/log.h"
#include "collector/core/string_helpers.h"
#include "toolkit/alloc.h"
#include "toolkit/chain.h"

alert_rule* rule_new(const char* type, int32_t id, int32_t node_id)
{
    auto* rule = static_cast<alert_rule*>(xalloc(sizeof(alert_rule), 1));
    rule->type = xstrdup(type, copy_failed);
    rule->id = id;
    rule->node_id = node_id;
    return rule;
}

alert_rule* rule_list_append(alert_rule* head, alert_rule* rule)
{
    return chain_append(head, rule);
}

namespace {

void rule_param_free(alert_rule* rule)
{
    // A record with no free function is left alone here.
    if (rule->param != nullptr && rule->param_free != nullptr) {
        rule->param_free(rule->param);
    }
}

}  // namespace

void rule_list_free(alert_rule* head)
{
    chain_free(head, [](alert_rule* rule) {
        rule_param_free(rule);
        free(rule->type);
        xfree(rule);
    });
}
