// One job class as the class query (wq_query(WQ_QUERY_CLASSES)) gives it:
// the central manager's slot counts and limit flags joined to the class's
// stanza of the administration file. Read with wq_get_data:
//   3700 name, 3737 limit flags (1 free slots limited by MAX_STARTERS,
//   2 maximum slots limited by MAX_STARTERS, 4 free slots limited by
//   MAXJOBS), 3735 free slots, 3736 maximum slots, 3701 priority,
//   3702 to 3706 the user, group and administrator lists, 3710 maximum
//   processors, 3711 maximum jobs, 3714 comment, 3734 nice, 3739 maximum
//   total tasks; hard and soft limits as 64-bit values (-1 none): 3716/3717
//   checkpoint time, 3718/3719 wall clock, 3720/3721 job CPU, 3722/3723 CPU,
//   3724/3725 data, 3726/3727 core, 3728/3729 file, 3730/3731 stack,
//   3732/3733 RSS.
#pragma once

#include "base/String.h"
#include "model/Context.h"

class WqClassInfo : public Context {
public:
    WqClassInfo() = default;
    ~WqClassInfo() override = default;
    int sub_type() const override { return WQ_TYPE_CLASS; }
    const char* type_name() const override { return "WqClassInfo"; }
    Element* fetch(WQ_Specification spec) override;

    String name;
    int free_slots = 0;
    int maximum_slots = 0;
    int constraints = 0;
};

// The hard (or, with `soft`, the soft) value of a class stanza's
// "hard[,soft]" limit text: a time [[hh:]mm:]ss with `time`, else a size
// with an optional unit; without a soft value the soft one is the hard
// one; -1 when none is set or it cannot be read.
long long wq_class_limit_value(const String& text, bool time, bool soft);
