// The two numberings of the record model, each defined once here:
//
//   WQ_Type           the kind of an element (Element::type, Element::sub_type).
//                     It is the first word of every element on the wire and
//                     the key of the per-process factory table that
//                     Element::route_decode makes records with.
//   WQ_Specification  the number of a field of a record. It tags each field
//                     on the wire, addresses Context::fetch and
//                     Context::insert, and is what the data filters of the
//                     queries list.
//
// Numbers that other programs, stores and the query interface depend on
// never change; new kinds and fields take free numbers in their group (see
// docs/wire-format.md for the ranges).
#pragma once

#include "base/String.h"

// Element kinds. The record kinds are the sub_type of a record whose type()
// is WQ_TYPE_CONTEXT.
enum WQ_Type : int {
    WQ_TYPE_NONE = 0,  // never on the wire: "no element"

    // Records (sub_type of a Context).
    WQ_TYPE_MACHINE = 6,  // WqMachine
    WQ_TYPE_CANCEL_PARMS = 15,
    WQ_TYPE_CONTEXT = 17,     // type() of every record; sub_type of a plain Context
    WQ_TYPE_CREDENTIAL = 18,  // Credential
    WQ_TYPE_HOLD_PARMS = 28,
    WQ_TYPE_JOB = 30,
    WQ_TYPE_NODE = 36,
    WQ_TYPE_PRIO_PARMS = 42,
    WQ_TYPE_QUERY_PARMS = 43,
    WQ_TYPE_STEP = 50,
    // Records of a step that only its first machine receives: the route
    // filter of a start order sends them to machine index 0 alone.
    WQ_TYPE_FIRST_MACHINE_DATA = 52,
    WQ_TYPE_TASK = 56,
    WQ_TYPE_ANY_SWITCH_ADAPTER = 67,  // the kind test every switch adapter answers
    WQ_TYPE_ADAPTER = 70,
    // gang scheduling
    WQ_TYPE_GANG_SCHEDULING_MATRIX = 76,
    WQ_TYPE_NODE_SCHEDULE = 77,
    WQ_TYPE_GANG_MATRIX_CANCELLATION = 78,
    WQ_TYPE_CKPT_PARMS = 83,
    WQ_TYPE_CKPT_UPDATE_DATA = 84,
    WQ_TYPE_MODIFY_PARMS = 86,
    WQ_TYPE_ADAPTER_MANAGER = 93,
    WQ_TYPE_SWITCH_ADAPTER = 94,
    WQ_TYPE_AGGREGATE_ADAPTER = 95,
    WQ_TYPE_RESERVATION = 100,
    // CpuManager and McmManager share this sub_type. A bare 123 therefore
    // cannot say which to make: the machine record makes its managers
    // through their own factories and decodes into them in place.
    WQ_TYPE_CPU_MANAGER = 123,
    WQ_TYPE_MCM_MANAGER = 123,
    WQ_TYPE_MCM = 125,  // WqMcm

    // Records without a fixed number elsewhere.
    WQ_TYPE_CLUSTER = 130,
    WQ_TYPE_MCLUSTER = 131,
    WQ_TYPE_STATUS = 132,
    WQ_TYPE_STEP_VARS = 133,
    WQ_TYPE_TASK_VARS = 134,
    WQ_TYPE_CLUSTER_INFO = 135,
    WQ_TYPE_REMOTE_CMD_PARMS = 136,
    WQ_TYPE_RETURN_DATA = 137,
    WQ_TYPE_PERF_DATA = 138,
    WQ_TYPE_START_PARMS = 139,
    WQ_TYPE_PREEMPT_PARMS = 140,
    WQ_TYPE_CLASS = 141,
    WQ_TYPE_RESOURCE = 142,
    WQ_TYPE_RESOURCE_REQ = 143,
    WQ_TYPE_TASK_INSTANCE = 144,
    WQ_TYPE_ADAPTER_USAGE = 145,
    WQ_TYPE_CONTEXT_LIST = 146,
    WQ_TYPE_QCLASS_RETURN_DATA = 147,
    WQ_TYPE_RUN_POLICY = 148,
    WQ_TYPE_RUN_CLASS = 149,
    WQ_TYPE_CPU_USAGE = 150,
    WQ_TYPE_LIMIT = 151,
    WQ_TYPE_FAVORJOB_PARMS = 152,
    WQ_TYPE_FAVORUSER_PARMS = 153,
    // central manager administration
    WQ_TYPE_RUN_SCHEDULER_PARMS = 154,
    // reservation commands
    WQ_TYPE_REMOVE_RESERVATION_PARMS = 171,
    // query answers
    WQ_TYPE_FLOATING_RESOURCE = 190,
    WQ_TYPE_RXG_STAT = 191,
    WQ_TYPE_GANG_MATRIX = 192,
    WQ_TYPE_GANG_NODE = 193,

    // Plain values.
    WQ_TYPE_INTEGER = 29,  // 32-bit integer; also the element that ends a list
    WQ_TYPE_STRING = 55,
    WQ_TYPE_INT64 = 201,
    WQ_TYPE_FLOAT = 202,      // double
    WQ_TYPE_ARRAY = 203,      // an array of one member kind
    WQ_TYPE_NULL = 204,       // "no element" as a value
    WQ_TYPE_UNDEFINED = 205,  // a value not known (yet)

    // Kinds are below this bound; a larger number on the wire is garbage.
    WQ_TYPE_BOUND = 1024,
};

// The name of a kind ("Context", "WqMachine", "Integer", ...); "Unknown"
// for a number that names no kind.
const char* type_to_string(int type);

// Field numbers. Only named numbers are listed; the group ranges are in
// docs/wire-format.md.
enum WQ_Specification : int {
    WQ_SPEC_END = 0,  // ends the fields of a record on the wire

    // Cluster record (also the query interface's items of a cluster).
    WQ_CLUSTER_FLOATING_RESOURCE_FIRST = 2800,
    WQ_CLUSTER_FLOATING_RESOURCE_NEXT = 2801,
    WQ_CLUSTER_FLOATING_RESOURCES = 2802,  // the list itself, on the wire
    WQ_CLUSTER_SCHEDULER_TYPE_NAME = 2809,
    WQ_CLUSTER_SYSPRIO_THRESHOLD = 2811,

    // Floating resource of a cluster.
    WQ_FLOATING_RESOURCE_NAME = 2900,
    WQ_FLOATING_RESOURCE_TOTAL = 2903,
    WQ_FLOATING_RESOURCE_AVAILABLE = 2904,

    // Resource requirement.
    WQ_RESOURCE_REQ_NAME = 3000,
    WQ_RESOURCE_REQ_AMOUNT = 3002,

    // Reservation record.
    WQ_RESERVATION_ID = 3800,
    WQ_RESERVATION_START_TIME = 3801,
    WQ_RESERVATION_DURATION = 3802,
    WQ_RESERVATION_MACHINES = 3803,
    WQ_RESERVATION_BOUND_STEPS = 3804,
    WQ_RESERVATION_SHARED = 3805,
    WQ_RESERVATION_REMOVE_ON_IDLE = 3806,
    WQ_RESERVATION_STATE = 3807,
    WQ_RESERVATION_OWNER = 3808,
    WQ_RESERVATION_GROUP = 3809,
    WQ_RESERVATION_CREATION_TIME = 3810,
    WQ_RESERVATION_MODIFIED_BY = 3811,
    WQ_RESERVATION_MODIFY_TIME = 3812,
    WQ_RESERVATION_USERS = 3813,
    WQ_RESERVATION_GROUPS = 3814,

    // Routable list of records.
    WQ_CONTEXT_LIST_ELEMENTS = 5001,
    WQ_CONTEXT_LIST_MODE = 5002,
    WQ_CONTEXT_LIST_OWNER = 5003,
    WQ_CONTEXT_LIST_LOCATE = 5004,

    // Job record.
    WQ_JOB_CLUSTER_FILE_FLAGS = 22022,  // the schedule daemon's own job word

    // Machine record.
    WQ_MACHINE_STARTER_TABLE = 25034,  // what the start daemon's starter table changes
};

// The name of a field number for log lines ("WQ_RESERVATION_ID"); names
// registered by record classes are found too, anything else reads
// "SPECIFICATION_<number>".
String specification_name(int spec);
// Record classes name their fields once, with their field tables; the
// first name given for a number is kept. Names are not copied: pass texts
// that live as long as the process.
void specification_register_name(int spec, const char* name);
