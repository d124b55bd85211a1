# @ job_type = parallel
# @ executable = /bin/true
# @ task_geometry = {(0,2) (1) (3,4,5)}
# @ queue
# @ total_tasks = 7
# @ node = 3
# @ queue
# @ total_tasks = 8
# @ blocking = 3
# @ network.MPI_XCPI = sn_all,,US,low
# @ queue
