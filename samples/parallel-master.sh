#!/bin/sh
# The master task of parallel.cmd: one wqtaskstart for each task of the
# step, task i on the i-th machine of WAVEQ_PROCESSOR_LIST (the machines of
# the step's tasks in task-id order). Each task prints one line, which
# wqtaskstart copies to this task's output. WQTASKSTART names the program
# when it is not in the PATH.
launch=${WQTASKSTART:-wqtaskstart}
i=0
for host in $WAVEQ_PROCESSOR_LIST; do
  "$launch" -t "$i" "$host" /bin/sh -c 'echo "task $0 of step $WAVEQ_STEP_ID runs as $(id -un) on $1"' "$i" "$host" &
  i=$((i + 1))
done
wait
echo "master of step $WAVEQ_STEP_ID: $i tasks ended"
