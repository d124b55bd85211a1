// What programs call in libwqapi, in one place. A program may include the
// single headers instead; this one gathers them by job:
//
//   base    strings, vectors, lists, sorted trees, bit sets, resource amounts
//   log     categories and dprintfx, printers, the message catalogue, wqexcept
//   thread  threads and run control, signals, semaphores, events, timers,
//           interval timers and timer queues
//   net     the transaction code table
//   config  configuration and administration files, settings, expressions
#pragma once

#include "util/AttributedList.h"
#include "util/BTree.h"
#include "util/BTreeManager.h"
#include "util/BitArray.h"
#include "util/Catalog.h"
#include "util/Debug.h"
#include "util/GenericFunctor.h"
#include "util/Printer.h"
#include "util/ResourceAmount.h"
#include "util/Set.h"
#include "util/SimpleVector.h"
#include "util/String.h"
#include "util/TransactionCodes.h"
#include "util/UiList.h"
#include "util/Vector.h"
#include "util/VectorArray.h"
#include "util/WqStream.h"

#include "thread/Clock.h"
#include "thread/Event.h"
#include "thread/IntervalTimer.h"
#include "thread/LockTrace.h"
#include "thread/ProcessMgr.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"
#include "thread/TimeDelayQueue.h"
#include "thread/Timer.h"
