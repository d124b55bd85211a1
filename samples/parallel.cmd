# A parallel job: three machines, two tasks on each. The master task
# (parallel-master.sh, beside this file) starts the six tasks with
# wqtaskstart, task i on the i-th machine of its processor list, and ends
# once every task has ended; what the tasks print lands in the master's
# output file. The job needs a cluster of three machines or more that run
# a start daemon each. The job's environment is the submitter's, so that
# WQTASKSTART can name the launcher. Submit it from this directory:
#   WQTASKSTART=RELEASEDIR/bin/wqtaskstart wqsubmit parallel.cmd
# It runs under the backfill scheduler (SCHEDULER_TYPE = BACKFILL), which
# places two tasks on a machine and needs the wall-clock limit below; the
# default scheduler refuses a step of more than one task per node.
#
# @ job_name       = parallel
# @ job_type       = parallel
# @ node           = 3
# @ tasks_per_node = 2
# @ wall_clock_limit = 00:10:00
# @ executable     = parallel-master.sh
# @ environment    = COPY_ALL
# @ output         = parallel.$(jobid).out
# @ error          = parallel.$(jobid).err
# @ queue
