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

#include "base/AttributedList.h"
#include "base/BTree.h"
#include "base/BitArray.h"
#include "base/GenericFunctor.h"
#include "base/ResourceAmount.h"
#include "base/Set.h"
#include "base/SimpleVector.h"
#include "base/String.h"
#include "base/UiList.h"
#include "base/VectorArray.h"
#include "config/ExprContexts.h"
#include "jcf/JobCommandFile.h"
#include "log/Catalog.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "model/Context.h"
#include "model/Element.h"
#include "model/ModelFields.h"
#include "model/WqRecordNumbers.h"
#include "net/PeerIdentity.h"
#include "net/TransactionCodes.h"
#include "proc/Mailer.h"
#include "proc/Process.h"
#include "proc/StatusFile.h"
#include "proc/UserCred.h"
#include "records/Adapter.h"
#include "records/CmdParms.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Reservation.h"
#include "records/Status.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "store/FileTransfer.h"
#include "store/HistoryFile.h"
#include "store/JobQueue.h"
#include "store/SpoolFiles.h"
#include "thread/BTreeManager.h"
#include "xdr/FileDesc.h"
#include "xdr/NetStream.h"
#include "xdr/Vector.h"
#include "xdr/WqStream.h"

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

#include "fwork/NetProcess.h"
#include "net/Auth.h"
#include "net/FdPass.h"
#include "net/Listener.h"
#include "net/Socket.h"
#include "trans/CommandDriver.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"
#include "trans/TransActionCounter.h"
