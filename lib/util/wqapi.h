// What programs call in libwqapi, in one place. A program may include the
// single headers instead; this one gathers them all:
//
//   base     strings, vectors, lists, sorted trees, bit sets, resource amounts
//   log      categories and dprintfx, printers, the message catalogue, wqexcept
//   thread   threads and run control, signals, semaphores, events, timers,
//            interval timers and timer queues
//   xdr      descriptors with timeouts and record streams
//   model    elements, records and their wire form; machines, jobs, steps,
//            nodes, tasks, status, credentials, reservations, parameters
//   config   configuration and administration files, settings, configuration
//            records, expressions
//   jcf      the job command file parser
//   store    job and reservation queues, history files, spool files
//   proc     child processes, credentials of users, status files, mail
//   fwork    transactions, the command driver, machine queues, the process
//            framework, listeners and the opening of connections
#pragma once

#include "util/Adapter.h"
#include "util/AttributedList.h"
#include "util/BTree.h"
#include "util/BTreeManager.h"
#include "util/BitArray.h"
#include "util/Catalog.h"
#include "util/CmdParms.h"
#include "util/Context.h"
#include "util/Credential.h"
#include "util/Debug.h"
#include "util/Element.h"
#include "util/ExprContexts.h"
#include "util/FileDesc.h"
#include "util/FileTransfer.h"
#include "util/GenericFunctor.h"
#include "util/HistoryFile.h"
#include "util/Job.h"
#include "util/JobCommandFile.h"
#include "util/JobQueue.h"
#include "util/Machine.h"
#include "util/Mailer.h"
#include "util/ModelFields.h"
#include "util/NetStream.h"
#include "util/Node.h"
#include "util/PeerIdentity.h"
#include "util/Printer.h"
#include "util/Process.h"
#include "util/Reservation.h"
#include "util/ResourceAmount.h"
#include "util/Set.h"
#include "util/SimpleVector.h"
#include "util/SpoolFiles.h"
#include "util/Status.h"
#include "util/StatusFile.h"
#include "util/Step.h"
#include "util/StepVars.h"
#include "util/String.h"
#include "util/Task.h"
#include "util/TransactionCodes.h"
#include "util/UiList.h"
#include "util/UserCred.h"
#include "util/Vector.h"
#include "util/VectorArray.h"
#include "util/WqRecordNumbers.h"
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

#include "config/AdminFile.h"
#include "config/ConfigError.h"
#include "config/ConfigFile.h"
#include "config/ConfigSnapshot.h"
#include "config/Expr.h"
#include "config/SemaphoreConfig.h"
#include "config/SettingSource.h"
#include "config/Settings.h"
#include "config/WqConfigRecords.h"

#include "fwork/Auth.h"
#include "fwork/CommandDriver.h"
#include "fwork/FdPass.h"
#include "fwork/Listener.h"
#include "fwork/MachineQueue.h"
#include "fwork/NetProcess.h"
#include "fwork/Socket.h"
#include "fwork/TransAction.h"
#include "fwork/TransActionCounter.h"
