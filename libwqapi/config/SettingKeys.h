// The keywords of the settings table (config/Settings.h) as typed keys:
// every program reads a setting through one of these, so that a misspelled
// keyword or an accessor of another type does not build. A keyword that
// takes an argument (a family such as START_CLASS[name]) is read by its
// written name. The unit test of the settings table checks that this list
// and the table agree; a row added to the table gets its key here.
#pragma once

#include "config/Settings.h"

namespace wq::setting {

// The template argument fixes the kind of value and the quoted text is the keyword that is looked
// up; the constant's own name is just what programs write. Being inline constexpr, a key is one
// object shared by the whole program and is set at compile time, so code that runs before main,
// such as the constructor of another static, can already use it.
inline constexpr SettingKey<SettingType::String> ADMIN_FILE{"ADMIN_FILE"};
// A List key has a different C++ type from a String key, so the two cannot stand in for each
// other. Changing a key from String to List therefore also means changing the callers that read it
// and the type in its kAllKeys row.
inline constexpr SettingKey<SettingType::List> LOCAL_CONFIG{"LOCAL_CONFIG"};
inline constexpr SettingKey<SettingType::String> RELEASEDIR{"RELEASEDIR"};
inline constexpr SettingKey<SettingType::String> BIN{"BIN"};
inline constexpr SettingKey<SettingType::String> LIB{"LIB"};
// Short names such as LOG, BIN and LIB are kept apart from the rest of the program by the
// namespace, so write them qualified, as configured_scheduler_kind does with
// wq::setting::SCHEDULER_TYPE. The preprocessor ignores namespaces: a macro named LOG that is
// defined before this header is included would break this declaration.
inline constexpr SettingKey<SettingType::String> LOG{"LOG"};
inline constexpr SettingKey<SettingType::String> SPOOL{"SPOOL"};
inline constexpr SettingKey<SettingType::String> EXECUTE{"EXECUTE"};
inline constexpr SettingKey<SettingType::String> COMM{"COMM"};
inline constexpr SettingKey<SettingType::String> HISTORY{"HISTORY"};
inline constexpr SettingKey<SettingType::String> RESERVATION_HISTORY{"RESERVATION_HISTORY"};
// Read as text although a permission may be written in digits, so any conversion to a number, and
// the base it uses, is up to the reader. The digits 640 are 416 when taken as octal and 640 when
// taken as decimal.
inline constexpr SettingKey<SettingType::String> HISTORY_PERMISSION{"HISTORY_PERMISSION"};
inline constexpr SettingKey<SettingType::String> GLOBAL_HISTORY{"GLOBAL_HISTORY"};
// The six prefixes from MASTER to KBDD come back in the log and core directory keys below. A bare
// prefix is a setting of its own, so MASTER and MASTER_LOG are two separate texts, and using one
// for the other still builds.
inline constexpr SettingKey<SettingType::String> MASTER{"MASTER"};
inline constexpr SettingKey<SettingType::String> NEGOTIATOR{"NEGOTIATOR"};
inline constexpr SettingKey<SettingType::String> SCHEDD{"SCHEDD"};
inline constexpr SettingKey<SettingType::String> STARTD{"STARTD"};
inline constexpr SettingKey<SettingType::String> STARTER{"STARTER"};
inline constexpr SettingKey<SettingType::String> KBDD{"KBDD"};
// These switches exist for SCHEDD, STARTD and KBDD; the list has no such key for MASTER,
// NEGOTIATOR or STARTER. START_DAEMONS is a fourth switch with no program in its name, and nothing
// in the keys combines it with the other three, so a reader that needs both answers asks for both.
inline constexpr SettingKey<SettingType::Bool> SCHEDD_RUNS_HERE{"SCHEDD_RUNS_HERE"};
inline constexpr SettingKey<SettingType::Bool> STARTD_RUNS_HERE{"STARTD_RUNS_HERE"};
inline constexpr SettingKey<SettingType::Bool> KBDD_RUNS_HERE{"KBDD_RUNS_HERE"};
inline constexpr SettingKey<SettingType::Bool> START_DAEMONS{"START_DAEMONS"};
// First of six groups of five keys, one group for each program prefix, with the same types in the
// same order: log, debug, log limit, truncate switch, core directory. Keep the groups alike when
// adding a program, and give each of its five keys a row in kAllKeys.
inline constexpr SettingKey<SettingType::String> MASTER_LOG{"MASTER_LOG"};
inline constexpr SettingKey<SettingType::String> MASTER_DEBUG{"MASTER_DEBUG"};
// The program's name stands in the middle here and in the TRUNC key, while it leads in the LOG,
// DEBUG and COREDIR keys. A keyword therefore cannot be formed for all five by putting an ending
// after the prefix: it is MAX_MASTER_LOG, not MASTER_MAX_LOG.
inline constexpr SettingKey<SettingType::Int> MAX_MASTER_LOG{"MAX_MASTER_LOG"};
inline constexpr SettingKey<SettingType::Bool> TRUNC_MASTER_LOG_ON_OPEN{"TRUNC_MASTER_LOG_ON_OPEN"};
inline constexpr SettingKey<SettingType::String> MASTER_COREDIR{"MASTER_COREDIR"};
inline constexpr SettingKey<SettingType::String> NEGOTIATOR_LOG{"NEGOTIATOR_LOG"};
inline constexpr SettingKey<SettingType::String> NEGOTIATOR_DEBUG{"NEGOTIATOR_DEBUG"};
inline constexpr SettingKey<SettingType::Int> MAX_NEGOTIATOR_LOG{"MAX_NEGOTIATOR_LOG"};
inline constexpr SettingKey<SettingType::Bool> TRUNC_NEGOTIATOR_LOG_ON_OPEN{"TRUNC_NEGOTIATOR_LOG_ON_OPEN"};
inline constexpr SettingKey<SettingType::String> NEGOTIATOR_COREDIR{"NEGOTIATOR_COREDIR"};
inline constexpr SettingKey<SettingType::String> SCHEDD_LOG{"SCHEDD_LOG"};
inline constexpr SettingKey<SettingType::String> SCHEDD_DEBUG{"SCHEDD_DEBUG"};
inline constexpr SettingKey<SettingType::Int> MAX_SCHEDD_LOG{"MAX_SCHEDD_LOG"};
inline constexpr SettingKey<SettingType::Bool> TRUNC_SCHEDD_LOG_ON_OPEN{"TRUNC_SCHEDD_LOG_ON_OPEN"};
inline constexpr SettingKey<SettingType::String> SCHEDD_COREDIR{"SCHEDD_COREDIR"};
inline constexpr SettingKey<SettingType::String> STARTD_LOG{"STARTD_LOG"};
inline constexpr SettingKey<SettingType::String> STARTD_DEBUG{"STARTD_DEBUG"};
inline constexpr SettingKey<SettingType::Int> MAX_STARTD_LOG{"MAX_STARTD_LOG"};
inline constexpr SettingKey<SettingType::Bool> TRUNC_STARTD_LOG_ON_OPEN{"TRUNC_STARTD_LOG_ON_OPEN"};
inline constexpr SettingKey<SettingType::String> STARTD_COREDIR{"STARTD_COREDIR"};
inline constexpr SettingKey<SettingType::String> STARTER_LOG{"STARTER_LOG"};
inline constexpr SettingKey<SettingType::String> STARTER_DEBUG{"STARTER_DEBUG"};
// Easily mistaken for MAX_STARTERS further down. Both are Int keys, so the compiler accepts either
// one in the place of the other; the types guard against a wrong kind of value, not against a
// wrong key of the right kind.
inline constexpr SettingKey<SettingType::Int> MAX_STARTER_LOG{"MAX_STARTER_LOG"};
inline constexpr SettingKey<SettingType::Bool> TRUNC_STARTER_LOG_ON_OPEN{"TRUNC_STARTER_LOG_ON_OPEN"};
inline constexpr SettingKey<SettingType::String> STARTER_COREDIR{"STARTER_COREDIR"};
inline constexpr SettingKey<SettingType::String> KBDD_LOG{"KBDD_LOG"};
inline constexpr SettingKey<SettingType::String> KBDD_DEBUG{"KBDD_DEBUG"};
inline constexpr SettingKey<SettingType::Int> MAX_KBDD_LOG{"MAX_KBDD_LOG"};
inline constexpr SettingKey<SettingType::Bool> TRUNC_KBDD_LOG_ON_OPEN{"TRUNC_KBDD_LOG_ON_OPEN"};
inline constexpr SettingKey<SettingType::String> KBDD_COREDIR{"KBDD_COREDIR"};
// The second port differs from program to program: NEGOTIATOR has a COLLECTOR port, SCHEDD a
// STATUS port, STARTD and MASTER a DGRAM port. Code that treats the four programs alike can count
// on the STREAM key alone.
inline constexpr SettingKey<SettingType::Int> NEGOTIATOR_STREAM_PORT{"NEGOTIATOR_STREAM_PORT"};
inline constexpr SettingKey<SettingType::Int> NEGOTIATOR_COLLECTOR_PORT{"NEGOTIATOR_COLLECTOR_PORT"};
inline constexpr SettingKey<SettingType::Int> SCHEDD_STREAM_PORT{"SCHEDD_STREAM_PORT"};
inline constexpr SettingKey<SettingType::Int> SCHEDD_STATUS_PORT{"SCHEDD_STATUS_PORT"};
inline constexpr SettingKey<SettingType::Int> STARTD_STREAM_PORT{"STARTD_STREAM_PORT"};
inline constexpr SettingKey<SettingType::Int> STARTD_DGRAM_PORT{"STARTD_DGRAM_PORT"};
inline constexpr SettingKey<SettingType::Int> MASTER_STREAM_PORT{"MASTER_STREAM_PORT"};
inline constexpr SettingKey<SettingType::Int> MASTER_DGRAM_PORT{"MASTER_DGRAM_PORT"};
// Four limits that differ in what they count by. The three CONNECTIONS keys name a listener, an
// address and a user, while OPENINGS names none of them. Since they share the type Int, take care
// to compare each one with the counter it belongs to.
inline constexpr SettingKey<SettingType::Int> MAX_CONNECTIONS_PER_LISTENER{"MAX_CONNECTIONS_PER_LISTENER"};
inline constexpr SettingKey<SettingType::Int> MAX_CONNECTION_OPENINGS{"MAX_CONNECTION_OPENINGS"};
inline constexpr SettingKey<SettingType::Int> MAX_CONNECTIONS_PER_ADDRESS{"MAX_CONNECTIONS_PER_ADDRESS"};
inline constexpr SettingKey<SettingType::Int> MAX_CONNECTIONS_PER_USER{"MAX_CONNECTIONS_PER_USER"};
// Int says that the value is a whole number and nothing about its unit. Check the setting's row in
// the settings table before passing it to a call that counts in seconds or milliseconds, as a
// mix-up is wrong by a factor of 1000.
inline constexpr SettingKey<SettingType::Int> CONNECTION_OPENING_TIMEOUT{"CONNECTION_OPENING_TIMEOUT"};
inline constexpr SettingKey<SettingType::Int> TRANSACTION_TIMEOUT{"TRANSACTION_TIMEOUT"};
// Keep a size in the type its accessor returns rather than narrowing it. A size of 3 GB is
// 3221225472 bytes, which is above 2147483647, the largest value of a 32-bit int.
inline constexpr SettingKey<SettingType::Int> MAX_RECORD_SIZE{"MAX_RECORD_SIZE"};
inline constexpr SettingKey<SettingType::Int> MAX_TRANSFER_FILE_SIZE{"MAX_TRANSFER_FILE_SIZE"};
// Not the same setting as ADMIN below, whose keyword is the lower-case "admin". Both are lists, so
// code that checks administrators has to pick the right one by name.
inline constexpr SettingKey<SettingType::List> WAVEQ_ADMIN{"WAVEQ_ADMIN"};
inline constexpr SettingKey<SettingType::Bool> MACHINE_AUTHENTICATE{"MACHINE_AUTHENTICATE"};
// A String, whereas DCE_ENABLEMENT next to it is a Bool. The alike endings do not mean alike use:
// this one has to be compared with words, and testing it as a yes or no does not build.
inline constexpr SettingKey<SettingType::String> SEC_ENABLEMENT{"SEC_ENABLEMENT"};
inline constexpr SettingKey<SettingType::Bool> DCE_ENABLEMENT{"DCE_ENABLEMENT"};
// The type List does not fix how many items were written, in spite of PAIR in the name. A reader
// that takes a first and a second item has to check the count before it uses them.
inline constexpr SettingKey<SettingType::List> DCE_AUTHENTICATION_PAIR{"DCE_AUTHENTICATION_PAIR"};
inline constexpr SettingKey<SettingType::String> SEC_ADMIN_GROUP{"SEC_ADMIN_GROUP"};
inline constexpr SettingKey<SettingType::String> SEC_SERVICES_GROUP{"SEC_SERVICES_GROUP"};
inline constexpr SettingKey<SettingType::String> DCE_ADMIN_GROUP{"DCE_ADMIN_GROUP"};
inline constexpr SettingKey<SettingType::String> DCE_SERVICES_GROUP{"DCE_SERVICES_GROUP"};
inline constexpr SettingKey<SettingType::String> MUNGE_SOCKET{"MUNGE_SOCKET"};
// A Choice is read as the index of the written word, so BACKFILL arrives as 1. Read it through
// configured_scheduler_kind, which turns the index into a SchedulerKind and replaces one outside
// the range by HoldAndDefer. Reordering the choices in the table would change what each number
// means, so the enumeration and kNames must change with it.
inline constexpr SettingKey<SettingType::Choice> SCHEDULER_TYPE{"SCHEDULER_TYPE"};
// An Expression has no value until it is evaluated against records, and the result can differ from
// one machine to the next. The names it may use are answered by the contexts in
// config/ExprContexts.h, and a name that is not yet known can leave it undecided, so callers need
// a path for that outcome.
inline constexpr SettingKey<SettingType::Expression> MACHPRIO{"MACHPRIO"};
inline constexpr SettingKey<SettingType::Expression> SYSPRIO{"SYSPRIO"};
// CYCLE_DELAY, INTERVAL and the later CYCLE_TIME_LIMIT are three separate numbers with similar
// names. Nothing in the keys orders them against each other, so code that needs one to be smaller
// than another has to test that itself.
inline constexpr SettingKey<SettingType::Int> NEGOTIATOR_CYCLE_DELAY{"NEGOTIATOR_CYCLE_DELAY"};
inline constexpr SettingKey<SettingType::Int> NEGOTIATOR_INTERVAL{"NEGOTIATOR_INTERVAL"};
inline constexpr SettingKey<SettingType::Int> NEGOTIATOR_RESCAN_QUEUE{"NEGOTIATOR_RESCAN_QUEUE"};
inline constexpr SettingKey<SettingType::Int> NEGOTIATOR_PARALLEL_HOLD{"NEGOTIATOR_PARALLEL_HOLD"};
inline constexpr SettingKey<SettingType::Int> NEGOTIATOR_REMOVE_COMPLETED{"NEGOTIATOR_REMOVE_COMPLETED"};
inline constexpr SettingKey<SettingType::Int> NEGOTIATOR_REJECT_DEFER{"NEGOTIATOR_REJECT_DEFER"};
// A Float among the Int keys of the NEGOTIATOR group, so that a fraction such as 0.5 can be
// written. Copying the value into an int would turn 0.5 into 0 and the increment would vanish.
inline constexpr SettingKey<SettingType::Float> NEGOTIATOR_LOADAVG_INCREMENT{"NEGOTIATOR_LOADAVG_INCREMENT"};
inline constexpr SettingKey<SettingType::Int> MACHINE_UPDATE_INTERVAL{"MACHINE_UPDATE_INTERVAL"};
// The keyword stands on a line of its own because the declaration is too long for one. A script or
// search that expects the constant and its quoted keyword on the same line has to allow for this
// entry.
inline constexpr SettingKey<SettingType::Int> NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL{
    "NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL"};
inline constexpr SettingKey<SettingType::Int> NEGOTIATOR_CYCLE_TIME_LIMIT{"NEGOTIATOR_CYCLE_TIME_LIMIT"};
// A plain number beside an Expression: SYSPRIO must first be evaluated for a step, for instance
// with evaluate_int, before its result can be set against this threshold.
inline constexpr SettingKey<SettingType::Int> SYSPRIO_THRESHOLD_TO_IGNORE_STEP{"SYSPRIO_THRESHOLD_TO_IGNORE_STEP"};
// The GANG_MATRIX keys are not tied to the scheduler kind by anything in their declarations. Code
// that wants them under the gang scheduler alone has to ask configured_scheduler_kind for
// SchedulerKind::Gang itself.
inline constexpr SettingKey<SettingType::Int> GANG_MATRIX_NODE_SUBSET_SIZE{"GANG_MATRIX_NODE_SUBSET_SIZE"};
inline constexpr SettingKey<SettingType::Int> GANG_MATRIX_BROADCAST_CYCLE{"GANG_MATRIX_BROADCAST_CYCLE"};
inline constexpr SettingKey<SettingType::Int> GANG_MATRIX_REORG_CYCLE{"GANG_MATRIX_REORG_CYCLE"};
inline constexpr SettingKey<SettingType::Int> GANG_MATRIX_TIME_SLICES{"GANG_MATRIX_TIME_SLICES"};
inline constexpr SettingKey<SettingType::Bool> RXG_WORKLOAD_MANAGER{"RXG_WORKLOAD_MANAGER"};
inline constexpr SettingKey<SettingType::Bool> RECHECK_MACHINES_ON_RECONFIG{"RECHECK_MACHINES_ON_RECONFIG"};
// An Int, so there is no list of words behind it and the reader gives the number its meaning.
// DEFAULT_PREEMPT_METHOD on the next line is a Choice instead, where the number is the position of
// a word in the table.
inline constexpr SettingKey<SettingType::Int> PREEMPTION_SUPPORT{"PREEMPTION_SUPPORT"};
inline constexpr SettingKey<SettingType::Choice> DEFAULT_PREEMPT_METHOD{"DEFAULT_PREEMPT_METHOD"};
inline constexpr SettingKey<SettingType::Bool> PREEMPT_FOR_RESERVATIONS{"PREEMPT_FOR_RESERVATIONS"};
inline constexpr SettingKey<SettingType::Int> MAX_RESERVATIONS{"MAX_RESERVATIONS"};
inline constexpr SettingKey<SettingType::Int> RESERVATION_MIN_ADVANCE_TIME{"RESERVATION_MIN_ADVANCE_TIME"};
inline constexpr SettingKey<SettingType::Int> RESERVATION_SETUP_TIME{"RESERVATION_SETUP_TIME"};
// A Choice in spite of its name: the value is the position of a word, not a priority to be ranked
// or added up. The numeric one is PRIORITY further down, which is an Int.
inline constexpr SettingKey<SettingType::Choice> RESERVATION_PRIORITY{"RESERVATION_PRIORITY"};
inline constexpr SettingKey<SettingType::Bool> RESERVATION_CAN_BE_EXCEEDED{"RESERVATION_CAN_BE_EXCEEDED"};
// The constant is in capitals and the keyword in lower case. Constants follow one style
// throughout, while the quoted text keeps the table's spelling, so copy a keyword from the table
// rather than from the constant's name.
inline constexpr SettingKey<SettingType::String> PRINT_BTREE_INFO{"print_btree_info"};
// The suffixes are CM, SCHEDD, STARTD and MASTER, so the central manager is "cm" here and not
// "negotiator". Like the key without a suffix, these are Strings and not Bools.
inline constexpr SettingKey<SettingType::String> PRINT_BTREE_INFO_CM{"print_btree_info_cm"};
inline constexpr SettingKey<SettingType::String> PRINT_BTREE_INFO_SCHEDD{"print_btree_info_schedd"};
inline constexpr SettingKey<SettingType::String> PRINT_BTREE_INFO_STARTD{"print_btree_info_startd"};
inline constexpr SettingKey<SettingType::String> PRINT_BTREE_INFO_MASTER{"print_btree_info_master"};
inline constexpr SettingKey<SettingType::Int> SCHEDD_INTERVAL{"SCHEDD_INTERVAL"};
// The two retry delays differ in the peer they name, CM or CLUSTER. They are separate settings, so
// changing one leaves retries that are timed by the other as they were.
inline constexpr SettingKey<SettingType::Int> SCHEDD_CM_RETRY_DELAY{"SCHEDD_CM_RETRY_DELAY"};
inline constexpr SettingKey<SettingType::Int> SCHEDD_CLUSTER_RETRY_DELAY{"SCHEDD_CLUSTER_RETRY_DELAY"};
// The interval and the program are two independent keys. Having one written says nothing about the
// other, so code that starts the program at the interval must read both and decide what to do when
// one is absent.
inline constexpr SettingKey<SettingType::Int> CKPT_CLEANUP_INTERVAL{"CKPT_CLEANUP_INTERVAL"};
inline constexpr SettingKey<SettingType::String> CKPT_CLEANUP_PROGRAM{"CKPT_CLEANUP_PROGRAM"};
inline constexpr SettingKey<SettingType::Int> MAX_JOB_REJECT{"MAX_JOB_REJECT"};
// The answer is the index of a word, unlike ACTION_ON_SWITCH_TABLE_ERROR below, which has a
// similar name but is a String and gives the text itself.
inline constexpr SettingKey<SettingType::Choice> ACTION_ON_MAX_REJECT{"ACTION_ON_MAX_REJECT"};
// ACCT and the later ACCOUNT, with the keyword "account", are different settings of the same type,
// so the compiler does not notice when one is used for the other.
inline constexpr SettingKey<SettingType::List> ACCT{"ACCT"};
inline constexpr SettingKey<SettingType::String> ACCT_VALIDATION{"ACCT_VALIDATION"};
inline constexpr SettingKey<SettingType::String> CLUSTER_METRIC{"CLUSTER_METRIC"};
inline constexpr SettingKey<SettingType::String> CLUSTER_USER_MAPPER{"CLUSTER_USER_MAPPER"};
inline constexpr SettingKey<SettingType::String> TOKEN_RENEWAL_PROGRAM{"TOKEN_RENEWAL_PROGRAM"};
inline constexpr SettingKey<SettingType::String> MAIL{"MAIL"};
inline constexpr SettingKey<SettingType::Int> POLLING_FREQUENCY{"POLLING_FREQUENCY"};
inline constexpr SettingKey<SettingType::Int> POLLS_PER_UPDATE{"POLLS_PER_UPDATE"};
// Both POLICY keys are Ints and not Choices, so they have no words that could be printed in a
// message; a log line can show just the number.
inline constexpr SettingKey<SettingType::Int> JOB_ACCT_Q_POLICY{"JOB_ACCT_Q_POLICY"};
inline constexpr SettingKey<SettingType::Int> JOB_LIMIT_POLICY{"JOB_LIMIT_POLICY"};
inline constexpr SettingKey<SettingType::Int> MAX_STARTERS{"MAX_STARTERS"};
inline constexpr SettingKey<SettingType::Int> PRESTARTED_STARTERS{"PRESTARTED_STARTERS"};
// The constant is in capitals partly of necessity: class in lower case is a reserved word of C++
// and could not name a variable. The same style keeps the other keys uniform.
inline constexpr SettingKey<SettingType::List> CLASS{"CLASS"};
// This is the text as configured. When an expression asks for Arch or OpSys, the answer comes from
// the machine's record through MachineExprContext, so the two can differ, for example while the
// record's Arch is still empty.
inline constexpr SettingKey<SettingType::String> ARCH{"ARCH"};
inline constexpr SettingKey<SettingType::String> OPSYS{"OPSYS"};
// Four separate texts, along two lines: prolog or epilog, and with or without USER. Select the key
// by both; choosing the wrong one of the four still builds because they share the type String.
inline constexpr SettingKey<SettingType::String> JOB_PROLOG{"JOB_PROLOG"};
inline constexpr SettingKey<SettingType::String> JOB_EPILOG{"JOB_EPILOG"};
inline constexpr SettingKey<SettingType::String> JOB_USER_PROLOG{"JOB_USER_PROLOG"};
inline constexpr SettingKey<SettingType::String> JOB_USER_EPILOG{"JOB_USER_EPILOG"};
inline constexpr SettingKey<SettingType::String> ACTION_ON_SWITCH_TABLE_ERROR{"ACTION_ON_SWITCH_TABLE_ERROR"};
// DRAIN and RESUME are separate switches, so all four combinations can be written, including
// resuming without draining. Code that acts on the clearing of an error should not take for
// granted that the drain was switched on.
inline constexpr SettingKey<SettingType::Bool> DRAIN_ON_SWITCH_TABLE_ERROR{"DRAIN_ON_SWITCH_TABLE_ERROR"};
inline constexpr SettingKey<SettingType::Bool> RESUME_ON_SWITCH_TABLE_ERROR_CLEAR{"RESUME_ON_SWITCH_TABLE_ERROR_CLEAR"};
// Covers the plain START keyword. The START_CLASS[name] family takes an argument and so has no
// constant here; looking for it through this key would give the general expression instead of that
// of the class.
inline constexpr SettingKey<SettingType::Expression> START{"START"};
// SUSPEND, CONTINUE, VACATE and KILL are four independent expressions, and more than one can hold
// for the same machine at the same moment. The order in which a caller evaluates them therefore
// decides which one wins, so treat that order as part of the behavior.
inline constexpr SettingKey<SettingType::Expression> SUSPEND{"SUSPEND"};
inline constexpr SettingKey<SettingType::Expression> CONTINUE{"CONTINUE"};
inline constexpr SettingKey<SettingType::Expression> VACATE{"VACATE"};
inline constexpr SettingKey<SettingType::Expression> KILL{"KILL"};
// The number itself, while CUSTOM_METRIC_COMMAND is a text. Because the types differ, exchanging
// the two is caught by the compiler; which of them takes precedence when both are written is for
// the reader to settle.
inline constexpr SettingKey<SettingType::Int> CUSTOM_METRIC{"CUSTOM_METRIC"};
inline constexpr SettingKey<SettingType::String> CUSTOM_METRIC_COMMAND{"CUSTOM_METRIC_COMMAND"};
inline constexpr SettingKey<SettingType::String> KEYBOARD_DEVICE{"KEYBOARD_DEVICE"};
inline constexpr SettingKey<SettingType::String> MOUSE_DEVICE{"MOUSE_DEVICE"};
inline constexpr SettingKey<SettingType::String> X_AUTHORITY{"X_AUTHORITY"};
// Stands alone: USERPROXY has a DEBUG key but none of the LOG, MAX, TRUNC and COREDIR keys that
// the six programs above have, so code shared with those programs cannot assume the full group of
// five.
inline constexpr SettingKey<SettingType::String> USERPROXY_DEBUG{"USERPROXY_DEBUG"};
// These two keywords, nqs_dir and pvm_root, are in lower case although their neighbors are in
// capitals, so do not change them to match the lines around them.
inline constexpr SettingKey<SettingType::String> NQS_DIR{"nqs_dir"};
inline constexpr SettingKey<SettingType::String> PVM_ROOT{"pvm_root"};
inline constexpr SettingKey<SettingType::Int> RESTARTS_PER_HOUR{"RESTARTS_PER_HOUR"};
inline constexpr SettingKey<SettingType::Bool> PUBLISH_OBITUARIES{"PUBLISH_OBITUARIES"};
inline constexpr SettingKey<SettingType::Int> OBITUARY_LOG_LENGTH{"OBITUARY_LOG_LENGTH"};
// An interval and a timeout that belong together but are written separately. Before computing one
// from the other, check in the settings table what each of them counts, since the type Int does
// not tell whether they share a unit.
inline constexpr SettingKey<SettingType::Int> CENTRAL_MANAGER_HEARTBEAT_INTERVAL{"CENTRAL_MANAGER_HEARTBEAT_INTERVAL"};
inline constexpr SettingKey<SettingType::Int> CENTRAL_MANAGER_TIMEOUT{"CENTRAL_MANAGER_TIMEOUT"};
inline constexpr SettingKey<SettingType::String> SAVELOGS{"SAVELOGS"};
// One interval key stands beside six lists: NOTIFY, SUSPEND and TERMINATE for FS and the same
// three for INODE. There is no INODE_INTERVAL, so do not look for one by analogy.
inline constexpr SettingKey<SettingType::Int> FS_INTERVAL{"FS_INTERVAL"};
inline constexpr SettingKey<SettingType::List> FS_NOTIFY{"FS_NOTIFY"};
// Distinct from the SUSPEND key, which is an Expression. This one is a List, and its type does not
// promise a number of items, so check the length before taking an item by position.
inline constexpr SettingKey<SettingType::List> FS_SUSPEND{"FS_SUSPEND"};
inline constexpr SettingKey<SettingType::List> FS_TERMINATE{"FS_TERMINATE"};
inline constexpr SettingKey<SettingType::List> INODE_NOTIFY{"INODE_NOTIFY"};
inline constexpr SettingKey<SettingType::List> INODE_SUSPEND{"INODE_SUSPEND"};
inline constexpr SettingKey<SettingType::List> INODE_TERMINATE{"INODE_TERMINATE"};
// From here down to EXCLUDE_CLASSES the keywords are in lower case. Many are general words such as
// "type" and "priority" that name no owner; what they describe depends on the SettingSource that
// is asked, just as configured_scheduler_kind asks the cluster's settings for its keyword.
inline constexpr SettingKey<SettingType::String> TYPE{"type"};
// One of three Address keys, with INTERFACE_ADDRESS and MULTILINK_ADDRESS. Having a type of their
// own keeps them from being read as ordinary text by mistake.
inline constexpr SettingKey<SettingType::Address> ADDRESS{"address"};
inline constexpr SettingKey<SettingType::List> ALIAS{"alias"};
inline constexpr SettingKey<SettingType::List> ADAPTER_STANZAS{"adapter_stanzas"};
// A Choice, while SCHEDD_HOST and SUBMIT_ONLY just below are Bools. Do not test the index as true
// or false: 0 is simply the first word in the table, and what that word means has to be looked up
// there.
inline constexpr SettingKey<SettingType::Choice> CENTRAL_MANAGER{"central_manager"};
inline constexpr SettingKey<SettingType::Bool> SCHEDD_HOST{"schedd_host"};
inline constexpr SettingKey<SettingType::Bool> SUBMIT_ONLY{"submit_only"};
inline constexpr SettingKey<SettingType::Bool> SCHEDD_FENCED{"schedd_fenced"};
// Not to be confused with MAXJOBS below. The keywords are "max_jobs_scheduled" and "maxjobs", both
// are Ints, and exchanging them would apply the wrong limit without any complaint from the
// compiler.
inline constexpr SettingKey<SettingType::Int> MAX_JOBS_SCHEDULED{"max_jobs_scheduled"};
inline constexpr SettingKey<SettingType::Bool> MASTER_NODE_EXCLUSIVE{"master_node_exclusive"};
inline constexpr SettingKey<SettingType::Choice> MACHINE_MODE{"machine_mode"};
// List does not say what the items are. Expressions see Pool as integers and Feature as texts, yet
// POOL_LIST and FEATURE have the same type here, so turning pool items into numbers is a step of
// its own, with its own handling of an item that is not a number.
inline constexpr SettingKey<SettingType::List> POOL_LIST{"pool_list"};
inline constexpr SettingKey<SettingType::List> FEATURE{"feature"};
inline constexpr SettingKey<SettingType::Float> SPEED{"speed"};
// RESOURCES has the same type as SCHEDULE_BY_RESOURCES, FLOATING_RESOURCES and
// PREEMPTABLE_RESOURCES near the end of the list, so the name is what tells these four lists
// apart.
inline constexpr SettingKey<SettingType::List> RESOURCES{"resources"};
inline constexpr SettingKey<SettingType::Bool> RESOURCES_HELD_TO_REPORT{"resources_held_to_report"};
inline constexpr SettingKey<SettingType::Bool> RESERVATION_PERMITTED{"reservation_permitted"};
inline constexpr SettingKey<SettingType::Bool> GATEWAY{"gateway"};
inline constexpr SettingKey<SettingType::Bool> EXCLUSIVE_ACCOUNTING{"exclusive_accounting"};
// There are no separate keys for the priority of a user, a group or a class. The stanza is chosen
// by the source that is asked, so reading from the wrong source gives a valid number that belongs
// to something else.
inline constexpr SettingKey<SettingType::Int> PRIORITY{"priority"};
// "maxjobs", "maxqueued" and "maxidle" are written as one word, while "max_total_tasks",
// "max_node" and "max_processors" have underscores. Keep this difference, since it is part of the
// keywords.
inline constexpr SettingKey<SettingType::Int> MAXJOBS{"maxjobs"};
inline constexpr SettingKey<SettingType::Int> MAX_TOTAL_TASKS{"max_total_tasks"};
inline constexpr SettingKey<SettingType::Int> MAXQUEUED{"maxqueued"};
inline constexpr SettingKey<SettingType::Int> MAXIDLE{"maxidle"};
inline constexpr SettingKey<SettingType::Int> MAX_NODE{"max_node"};
inline constexpr SettingKey<SettingType::Int> MAX_PROCESSORS{"max_processors"};
inline constexpr SettingKey<SettingType::Int> MAX_RESERVATION_DURATION{"max_reservation_duration"};
// The include and exclude lists for users and groups are opposites of the same type, so a swap
// would build and turn a rule around. The keys set no precedence for a name that is in both lists;
// the code that reads them does.
inline constexpr SettingKey<SettingType::List> INCLUDE_USERS{"include_users"};
inline constexpr SettingKey<SettingType::List> EXCLUDE_USERS{"exclude_users"};
inline constexpr SettingKey<SettingType::List> INCLUDE_GROUPS{"include_groups"};
inline constexpr SettingKey<SettingType::List> EXCLUDE_GROUPS{"exclude_groups"};
inline constexpr SettingKey<SettingType::List> ADMIN{"admin"};
inline constexpr SettingKey<SettingType::String> CLASS_COMMENT{"class_comment"};
// A Bool, although REQUIREMENT may suggest an expression like REQUIREMENTS of a step. Nor is it
// MASTER_NODE_EXCLUSIVE, another Bool with the same beginning.
inline constexpr SettingKey<SettingType::Bool> MASTER_NODE_REQUIREMENT{"master_node_requirement"};
// Nice values on Unix can be negative, so a reader should not use a negative number such as -1 as
// its own mark for a setting that was not written.
inline constexpr SettingKey<SettingType::Int> NICE{"nice"};
// The ten limits from here to RSS_LIMIT are Strings, unlike the Int limits above such as MAXJOBS.
// The text has to be parsed before it can be compared: as texts "100" sorts before "20", while as
// numbers 100 is the larger.
inline constexpr SettingKey<SettingType::String> WALL_CLOCK_LIMIT{"wall_clock_limit"};
inline constexpr SettingKey<SettingType::String> DEF_WALL_CLOCK_LIMIT{"def_wall_clock_limit"};
inline constexpr SettingKey<SettingType::String> CKPT_TIME_LIMIT{"ckpt_time_limit"};
inline constexpr SettingKey<SettingType::String> CPU_LIMIT{"cpu_limit"};
inline constexpr SettingKey<SettingType::String> JOB_CPU_LIMIT{"job_cpu_limit"};
inline constexpr SettingKey<SettingType::String> CORE_LIMIT{"core_limit"};
inline constexpr SettingKey<SettingType::String> DATA_LIMIT{"data_limit"};
inline constexpr SettingKey<SettingType::String> FILE_LIMIT{"file_limit"};
inline constexpr SettingKey<SettingType::String> STACK_LIMIT{"stack_limit"};
inline constexpr SettingKey<SettingType::String> RSS_LIMIT{"rss_limit"};
// A List, while DEFAULT_GROUP is a single String. Code that handles both must expect several
// classes, or none, but one text for the group.
inline constexpr SettingKey<SettingType::List> DEFAULT_CLASS{"default_class"};
inline constexpr SettingKey<SettingType::String> DEFAULT_GROUP{"default_group"};
inline constexpr SettingKey<SettingType::List> ACCOUNT{"account"};
inline constexpr SettingKey<SettingType::String> ADAPTER_NAME{"adapter_name"};
inline constexpr SettingKey<SettingType::String> NETWORK_TYPE{"network_type"};
inline constexpr SettingKey<SettingType::Address> INTERFACE_ADDRESS{"interface_address"};
inline constexpr SettingKey<SettingType::String> INTERFACE_NAME{"interface_name"};
inline constexpr SettingKey<SettingType::Address> MULTILINK_ADDRESS{"multilink_address"};
inline constexpr SettingKey<SettingType::List> MULTILINK_LIST{"multilink_list"};
inline constexpr SettingKey<SettingType::Int> LOGICAL_ID{"logical_id"};
// The ending TYPE says nothing about how a key is read: ADAPTER_TYPE, SXA_TYPE and NETWORK_TYPE
// are Strings, whereas SCHEDULER_TYPE is a Choice and gives an index.
inline constexpr SettingKey<SettingType::String> ADAPTER_TYPE{"adapter_type"};
inline constexpr SettingKey<SettingType::String> SXA_TYPE{"sxa_type"};
inline constexpr SettingKey<SettingType::String> DEVICE_DRIVER_NAME{"device_driver_name"};
inline constexpr SettingKey<SettingType::Int> NETWORK_ID{"network_id"};
inline constexpr SettingKey<SettingType::Int> SWITCH_NODE_NUMBER{"switch_node_number"};
inline constexpr SettingKey<SettingType::Bool> LOCAL{"local"};
inline constexpr SettingKey<SettingType::List> OUTBOUND_HOSTS{"outbound_hosts"};
inline constexpr SettingKey<SettingType::List> INBOUND_HOSTS{"inbound_hosts"};
// These two SCHEDD ports have lower-case keywords and are separate from SCHEDD_STREAM_PORT and
// SCHEDD_STATUS_PORT above. With four Int keys for ports of the same program, check which
// connection a caller is opening before choosing one.
inline constexpr SettingKey<SettingType::Int> INBOUND_SCHEDD_PORT{"inbound_schedd_port"};
inline constexpr SettingKey<SettingType::Int> SECURE_SCHEDD_PORT{"secure_schedd_port"};
inline constexpr SettingKey<SettingType::Choice> MULTICLUSTER_SECURITY{"multicluster_security"};
// A String in spite of LIST in its name, so it comes back as one piece of text. That suits
// OpenSSL, whose cipher lists are single strings with the entries separated by colons.
inline constexpr SettingKey<SettingType::String> SSL_CIPHER_LIST{"ssl_cipher_list"};
inline constexpr SettingKey<SettingType::String> SSL_LIBRARY_PATH{"ssl_library_path"};
// The class lists stand apart from the include and exclude lists for users and groups further up,
// so a change meant for every kind of list has to be made in both places.
inline constexpr SettingKey<SettingType::List> INCLUDE_CLASSES{"include_classes"};
inline constexpr SettingKey<SettingType::List> EXCLUDE_CLASSES{"exclude_classes"};
// Keywords in capitals resume here and run to the end of the list.
inline constexpr SettingKey<SettingType::List> SCHEDULE_BY_RESOURCES{"SCHEDULE_BY_RESOURCES"};
// Not a Choice, so the text is handed over as written and the reader has to compare it with the
// words it knows and decide what an unknown word means.
inline constexpr SettingKey<SettingType::String> VM_IMAGE_ALGORITHM{"VM_IMAGE_ALGORITHM"};
inline constexpr SettingKey<SettingType::List> FLOATING_RESOURCES{"FLOATING_RESOURCES"};
inline constexpr SettingKey<SettingType::List> PREEMPTABLE_RESOURCES{"PREEMPTABLE_RESOURCES"};
inline constexpr SettingKey<SettingType::Bool> ENFORCE_REPORTED_RESOURCES{"ENFORCE_REPORTED_RESOURCES"};
// A key added after this one also needs its row at the end of kAllKeys; the compiler does not ask
// for it.
inline constexpr SettingKey<SettingType::Bool> ADMIT_CHECKPOINT_STEPS{"ADMIT_CHECKPOINT_STEPS"};

// Every key above with its type, for the test against the table.
struct KeyRow {
    // Points to the same literal as the key's own member, which lasts as long as the program, so
    // nothing has to be freed. Taking it from the key rather than typing it again means that a row
    // cannot spell a keyword differently from its key.
    const char* keyword;
    // Repeats the key's template argument as an ordinary value. Keys of different kinds are
    // different C++ types and cannot share an array, so the rows carry the kind as data. The
    // compiler does not compare the two: a row giving String for an Int key would build, so change
    // both together.
    SettingType type;
};
// The size is taken from the rows, so adding one needs no count to be updated. Rows follow the
// order of the declarations above, which lets the two lists be compared side by side; keep new
// entries at the same place in both.
inline constexpr KeyRow kAllKeys[] = {
    {ADMIN_FILE.keyword, SettingType::String},
    {LOCAL_CONFIG.keyword, SettingType::List},
    {RELEASEDIR.keyword, SettingType::String},
    {BIN.keyword, SettingType::String},
    {LIB.keyword, SettingType::String},
    {LOG.keyword, SettingType::String},
    {SPOOL.keyword, SettingType::String},
    {EXECUTE.keyword, SettingType::String},
    {COMM.keyword, SettingType::String},
    {HISTORY.keyword, SettingType::String},
    {RESERVATION_HISTORY.keyword, SettingType::String},
    {HISTORY_PERMISSION.keyword, SettingType::String},
    {GLOBAL_HISTORY.keyword, SettingType::String},
    {MASTER.keyword, SettingType::String},
    {NEGOTIATOR.keyword, SettingType::String},
    {SCHEDD.keyword, SettingType::String},
    {STARTD.keyword, SettingType::String},
    {STARTER.keyword, SettingType::String},
    {KBDD.keyword, SettingType::String},
    {SCHEDD_RUNS_HERE.keyword, SettingType::Bool},
    {STARTD_RUNS_HERE.keyword, SettingType::Bool},
    {KBDD_RUNS_HERE.keyword, SettingType::Bool},
    {START_DAEMONS.keyword, SettingType::Bool},
    {MASTER_LOG.keyword, SettingType::String},
    {MASTER_DEBUG.keyword, SettingType::String},
    {MAX_MASTER_LOG.keyword, SettingType::Int},
    {TRUNC_MASTER_LOG_ON_OPEN.keyword, SettingType::Bool},
    {MASTER_COREDIR.keyword, SettingType::String},
    {NEGOTIATOR_LOG.keyword, SettingType::String},
    {NEGOTIATOR_DEBUG.keyword, SettingType::String},
    {MAX_NEGOTIATOR_LOG.keyword, SettingType::Int},
    {TRUNC_NEGOTIATOR_LOG_ON_OPEN.keyword, SettingType::Bool},
    {NEGOTIATOR_COREDIR.keyword, SettingType::String},
    {SCHEDD_LOG.keyword, SettingType::String},
    {SCHEDD_DEBUG.keyword, SettingType::String},
    {MAX_SCHEDD_LOG.keyword, SettingType::Int},
    {TRUNC_SCHEDD_LOG_ON_OPEN.keyword, SettingType::Bool},
    {SCHEDD_COREDIR.keyword, SettingType::String},
    {STARTD_LOG.keyword, SettingType::String},
    {STARTD_DEBUG.keyword, SettingType::String},
    {MAX_STARTD_LOG.keyword, SettingType::Int},
    {TRUNC_STARTD_LOG_ON_OPEN.keyword, SettingType::Bool},
    {STARTD_COREDIR.keyword, SettingType::String},
    {STARTER_LOG.keyword, SettingType::String},
    {STARTER_DEBUG.keyword, SettingType::String},
    {MAX_STARTER_LOG.keyword, SettingType::Int},
    {TRUNC_STARTER_LOG_ON_OPEN.keyword, SettingType::Bool},
    {STARTER_COREDIR.keyword, SettingType::String},
    {KBDD_LOG.keyword, SettingType::String},
    {KBDD_DEBUG.keyword, SettingType::String},
    {MAX_KBDD_LOG.keyword, SettingType::Int},
    {TRUNC_KBDD_LOG_ON_OPEN.keyword, SettingType::Bool},
    {KBDD_COREDIR.keyword, SettingType::String},
    {NEGOTIATOR_STREAM_PORT.keyword, SettingType::Int},
    {NEGOTIATOR_COLLECTOR_PORT.keyword, SettingType::Int},
    {SCHEDD_STREAM_PORT.keyword, SettingType::Int},
    {SCHEDD_STATUS_PORT.keyword, SettingType::Int},
    {STARTD_STREAM_PORT.keyword, SettingType::Int},
    {STARTD_DGRAM_PORT.keyword, SettingType::Int},
    {MASTER_STREAM_PORT.keyword, SettingType::Int},
    {MASTER_DGRAM_PORT.keyword, SettingType::Int},
    {MAX_CONNECTIONS_PER_LISTENER.keyword, SettingType::Int},
    {MAX_CONNECTION_OPENINGS.keyword, SettingType::Int},
    {MAX_CONNECTIONS_PER_ADDRESS.keyword, SettingType::Int},
    {MAX_CONNECTIONS_PER_USER.keyword, SettingType::Int},
    {CONNECTION_OPENING_TIMEOUT.keyword, SettingType::Int},
    {TRANSACTION_TIMEOUT.keyword, SettingType::Int},
    {MAX_RECORD_SIZE.keyword, SettingType::Int},
    {MAX_TRANSFER_FILE_SIZE.keyword, SettingType::Int},
    {WAVEQ_ADMIN.keyword, SettingType::List},
    {MACHINE_AUTHENTICATE.keyword, SettingType::Bool},
    {SEC_ENABLEMENT.keyword, SettingType::String},
    {DCE_ENABLEMENT.keyword, SettingType::Bool},
    {DCE_AUTHENTICATION_PAIR.keyword, SettingType::List},
    {SEC_ADMIN_GROUP.keyword, SettingType::String},
    {SEC_SERVICES_GROUP.keyword, SettingType::String},
    {DCE_ADMIN_GROUP.keyword, SettingType::String},
    {DCE_SERVICES_GROUP.keyword, SettingType::String},
    {MUNGE_SOCKET.keyword, SettingType::String},
    {SCHEDULER_TYPE.keyword, SettingType::Choice},
    {MACHPRIO.keyword, SettingType::Expression},
    {SYSPRIO.keyword, SettingType::Expression},
    {NEGOTIATOR_CYCLE_DELAY.keyword, SettingType::Int},
    {NEGOTIATOR_INTERVAL.keyword, SettingType::Int},
    {NEGOTIATOR_RESCAN_QUEUE.keyword, SettingType::Int},
    {NEGOTIATOR_PARALLEL_HOLD.keyword, SettingType::Int},
    {NEGOTIATOR_REMOVE_COMPLETED.keyword, SettingType::Int},
    {NEGOTIATOR_REJECT_DEFER.keyword, SettingType::Int},
    {NEGOTIATOR_LOADAVG_INCREMENT.keyword, SettingType::Float},
    {MACHINE_UPDATE_INTERVAL.keyword, SettingType::Int},
    {NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL.keyword, SettingType::Int},
    {NEGOTIATOR_CYCLE_TIME_LIMIT.keyword, SettingType::Int},
    {SYSPRIO_THRESHOLD_TO_IGNORE_STEP.keyword, SettingType::Int},
    {GANG_MATRIX_NODE_SUBSET_SIZE.keyword, SettingType::Int},
    {GANG_MATRIX_BROADCAST_CYCLE.keyword, SettingType::Int},
    {GANG_MATRIX_REORG_CYCLE.keyword, SettingType::Int},
    {GANG_MATRIX_TIME_SLICES.keyword, SettingType::Int},
    {RXG_WORKLOAD_MANAGER.keyword, SettingType::Bool},
    {RECHECK_MACHINES_ON_RECONFIG.keyword, SettingType::Bool},
    {PREEMPTION_SUPPORT.keyword, SettingType::Int},
    {DEFAULT_PREEMPT_METHOD.keyword, SettingType::Choice},
    {PREEMPT_FOR_RESERVATIONS.keyword, SettingType::Bool},
    {MAX_RESERVATIONS.keyword, SettingType::Int},
    {RESERVATION_MIN_ADVANCE_TIME.keyword, SettingType::Int},
    {RESERVATION_SETUP_TIME.keyword, SettingType::Int},
    {RESERVATION_PRIORITY.keyword, SettingType::Choice},
    {RESERVATION_CAN_BE_EXCEEDED.keyword, SettingType::Bool},
    {PRINT_BTREE_INFO.keyword, SettingType::String},
    {PRINT_BTREE_INFO_CM.keyword, SettingType::String},
    {PRINT_BTREE_INFO_SCHEDD.keyword, SettingType::String},
    {PRINT_BTREE_INFO_STARTD.keyword, SettingType::String},
    {PRINT_BTREE_INFO_MASTER.keyword, SettingType::String},
    {SCHEDD_INTERVAL.keyword, SettingType::Int},
    {SCHEDD_CM_RETRY_DELAY.keyword, SettingType::Int},
    {SCHEDD_CLUSTER_RETRY_DELAY.keyword, SettingType::Int},
    {CKPT_CLEANUP_INTERVAL.keyword, SettingType::Int},
    {CKPT_CLEANUP_PROGRAM.keyword, SettingType::String},
    {MAX_JOB_REJECT.keyword, SettingType::Int},
    {ACTION_ON_MAX_REJECT.keyword, SettingType::Choice},
    {ACCT.keyword, SettingType::List},
    {ACCT_VALIDATION.keyword, SettingType::String},
    {CLUSTER_METRIC.keyword, SettingType::String},
    {CLUSTER_USER_MAPPER.keyword, SettingType::String},
    {TOKEN_RENEWAL_PROGRAM.keyword, SettingType::String},
    {MAIL.keyword, SettingType::String},
    {POLLING_FREQUENCY.keyword, SettingType::Int},
    {POLLS_PER_UPDATE.keyword, SettingType::Int},
    {JOB_ACCT_Q_POLICY.keyword, SettingType::Int},
    {JOB_LIMIT_POLICY.keyword, SettingType::Int},
    {MAX_STARTERS.keyword, SettingType::Int},
    {PRESTARTED_STARTERS.keyword, SettingType::Int},
    {CLASS.keyword, SettingType::List},
    {ARCH.keyword, SettingType::String},
    {OPSYS.keyword, SettingType::String},
    {JOB_PROLOG.keyword, SettingType::String},
    {JOB_EPILOG.keyword, SettingType::String},
    {JOB_USER_PROLOG.keyword, SettingType::String},
    {JOB_USER_EPILOG.keyword, SettingType::String},
    {ACTION_ON_SWITCH_TABLE_ERROR.keyword, SettingType::String},
    {DRAIN_ON_SWITCH_TABLE_ERROR.keyword, SettingType::Bool},
    {RESUME_ON_SWITCH_TABLE_ERROR_CLEAR.keyword, SettingType::Bool},
    {START.keyword, SettingType::Expression},
    {SUSPEND.keyword, SettingType::Expression},
    {CONTINUE.keyword, SettingType::Expression},
    {VACATE.keyword, SettingType::Expression},
    {KILL.keyword, SettingType::Expression},
    {CUSTOM_METRIC.keyword, SettingType::Int},
    {CUSTOM_METRIC_COMMAND.keyword, SettingType::String},
    {KEYBOARD_DEVICE.keyword, SettingType::String},
    {MOUSE_DEVICE.keyword, SettingType::String},
    {X_AUTHORITY.keyword, SettingType::String},
    {USERPROXY_DEBUG.keyword, SettingType::String},
    {NQS_DIR.keyword, SettingType::String},
    {PVM_ROOT.keyword, SettingType::String},
    {RESTARTS_PER_HOUR.keyword, SettingType::Int},
    {PUBLISH_OBITUARIES.keyword, SettingType::Bool},
    {OBITUARY_LOG_LENGTH.keyword, SettingType::Int},
    {CENTRAL_MANAGER_HEARTBEAT_INTERVAL.keyword, SettingType::Int},
    {CENTRAL_MANAGER_TIMEOUT.keyword, SettingType::Int},
    {SAVELOGS.keyword, SettingType::String},
    {FS_INTERVAL.keyword, SettingType::Int},
    {FS_NOTIFY.keyword, SettingType::List},
    {FS_SUSPEND.keyword, SettingType::List},
    {FS_TERMINATE.keyword, SettingType::List},
    {INODE_NOTIFY.keyword, SettingType::List},
    {INODE_SUSPEND.keyword, SettingType::List},
    {INODE_TERMINATE.keyword, SettingType::List},
    {TYPE.keyword, SettingType::String},
    {ADDRESS.keyword, SettingType::Address},
    {ALIAS.keyword, SettingType::List},
    {ADAPTER_STANZAS.keyword, SettingType::List},
    {CENTRAL_MANAGER.keyword, SettingType::Choice},
    {SCHEDD_HOST.keyword, SettingType::Bool},
    {SUBMIT_ONLY.keyword, SettingType::Bool},
    {SCHEDD_FENCED.keyword, SettingType::Bool},
    {MAX_JOBS_SCHEDULED.keyword, SettingType::Int},
    {MASTER_NODE_EXCLUSIVE.keyword, SettingType::Bool},
    {MACHINE_MODE.keyword, SettingType::Choice},
    {POOL_LIST.keyword, SettingType::List},
    {FEATURE.keyword, SettingType::List},
    {SPEED.keyword, SettingType::Float},
    {RESOURCES.keyword, SettingType::List},
    {RESOURCES_HELD_TO_REPORT.keyword, SettingType::Bool},
    {RESERVATION_PERMITTED.keyword, SettingType::Bool},
    {GATEWAY.keyword, SettingType::Bool},
    {EXCLUSIVE_ACCOUNTING.keyword, SettingType::Bool},
    {PRIORITY.keyword, SettingType::Int},
    {MAXJOBS.keyword, SettingType::Int},
    {MAX_TOTAL_TASKS.keyword, SettingType::Int},
    {MAXQUEUED.keyword, SettingType::Int},
    {MAXIDLE.keyword, SettingType::Int},
    {MAX_NODE.keyword, SettingType::Int},
    {MAX_PROCESSORS.keyword, SettingType::Int},
    {MAX_RESERVATION_DURATION.keyword, SettingType::Int},
    {INCLUDE_USERS.keyword, SettingType::List},
    {EXCLUDE_USERS.keyword, SettingType::List},
    {INCLUDE_GROUPS.keyword, SettingType::List},
    {EXCLUDE_GROUPS.keyword, SettingType::List},
    {ADMIN.keyword, SettingType::List},
    {CLASS_COMMENT.keyword, SettingType::String},
    {MASTER_NODE_REQUIREMENT.keyword, SettingType::Bool},
    {NICE.keyword, SettingType::Int},
    {WALL_CLOCK_LIMIT.keyword, SettingType::String},
    {DEF_WALL_CLOCK_LIMIT.keyword, SettingType::String},
    {CKPT_TIME_LIMIT.keyword, SettingType::String},
    {CPU_LIMIT.keyword, SettingType::String},
    {JOB_CPU_LIMIT.keyword, SettingType::String},
    {CORE_LIMIT.keyword, SettingType::String},
    {DATA_LIMIT.keyword, SettingType::String},
    {FILE_LIMIT.keyword, SettingType::String},
    {STACK_LIMIT.keyword, SettingType::String},
    {RSS_LIMIT.keyword, SettingType::String},
    {DEFAULT_CLASS.keyword, SettingType::List},
    {DEFAULT_GROUP.keyword, SettingType::String},
    {ACCOUNT.keyword, SettingType::List},
    {ADAPTER_NAME.keyword, SettingType::String},
    {NETWORK_TYPE.keyword, SettingType::String},
    {INTERFACE_ADDRESS.keyword, SettingType::Address},
    {INTERFACE_NAME.keyword, SettingType::String},
    {MULTILINK_ADDRESS.keyword, SettingType::Address},
    {MULTILINK_LIST.keyword, SettingType::List},
    {LOGICAL_ID.keyword, SettingType::Int},
    {ADAPTER_TYPE.keyword, SettingType::String},
    {SXA_TYPE.keyword, SettingType::String},
    {DEVICE_DRIVER_NAME.keyword, SettingType::String},
    {NETWORK_ID.keyword, SettingType::Int},
    {SWITCH_NODE_NUMBER.keyword, SettingType::Int},
    {LOCAL.keyword, SettingType::Bool},
    {OUTBOUND_HOSTS.keyword, SettingType::List},
    {INBOUND_HOSTS.keyword, SettingType::List},
    {INBOUND_SCHEDD_PORT.keyword, SettingType::Int},
    {SECURE_SCHEDD_PORT.keyword, SettingType::Int},
    {MULTICLUSTER_SECURITY.keyword, SettingType::Choice},
    {SSL_CIPHER_LIST.keyword, SettingType::String},
    {SSL_LIBRARY_PATH.keyword, SettingType::String},
    {INCLUDE_CLASSES.keyword, SettingType::List},
    {EXCLUDE_CLASSES.keyword, SettingType::List},
    {SCHEDULE_BY_RESOURCES.keyword, SettingType::List},
    {VM_IMAGE_ALGORITHM.keyword, SettingType::String},
    {FLOATING_RESOURCES.keyword, SettingType::List},
    {PREEMPTABLE_RESOURCES.keyword, SettingType::List},
    {ENFORCE_REPORTED_RESOURCES.keyword, SettingType::Bool},
    {ADMIT_CHECKPOINT_STEPS.keyword, SettingType::Bool},
};

}  // namespace wq::setting
