#!/bin/ksh
# @ job_type = parallel
# @ executable = /usr/bin/env
# @ node = 2,4
# @ tasks_per_node = 3
# @ node_usage = not_shared
# @ network.MPI = sn_single,not_shared,US,HIGH,instances=2
# @ requirements = (Arch == "x86") && (Memory >= 512)
# @ preferences = (LoadAvg < 0.5)
# @ resources = ConsumableCpus(1) ConsumableMemory(256 mb)
# @ queue
