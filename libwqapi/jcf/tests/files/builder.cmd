#!/bin/ksh
# @ job_name = built
# @ cluster_list = east west
# @ job_type = serial
# @ executable = /bin/echo
# @ arguments = hello
# @ input = in.txt
# @ output = out.txt
# @ error = err.txt
# @ cluster_output_file = /tmp/out.txt,/remote/out.txt
# @ cluster_input_file = /tmp/in.txt,/remote/in.txt
# @ cluster_input_file = /tmp/in2.txt,/remote/in2.txt
# @ initialdir = /tmp
# @ notify_user = alice
# @ startdate = 12/31/2006
# @ user_priority = 0
# @ image_size = 2048
# @ class = No_Class
# @ hold = user
# @ account_no = 1234
# @ environment = A=1
# @ env_copy = all
# @ shell = /bin/ksh
# @ group = No_Group
# @ step_name = first
# @ number = 3
# @ comment = written by the builder
# @ notification = complete
# @ checkpoint = yes
# @ restart_from_ckpt = no
# @ restart = yes
# @ restart_on_same_nodes = no
# @ requirements = (Arch == "x86") && (WQ_Version >= 3)
# @ preferences = (Memory >= 256)
# @ Cpu_Limit = 10:00
# @ Core_Limit = 1mb
# @ Data_Limit = 100mb
# @ File_Limit = 1gb
# @ Stack_Limit = 16mb
# @ Rss_Limit = 200mb
# @ job_cpu_limit = 20:00
# @ wall_clock_limit = 30:00
# @ node_usage = shared
# @ resources = ConsumableCpus(1)
# @ ckpt_file = first.ckpt
# @ ckpt_dir = /tmp/ckpt
# @ ckpt_execute_dir = /tmp/exec
# @ ckpt_time_limit = 5:00
# @ large_page = N
# @ bulkxfer = no
# @ rset = rset_mcm_affinity
# @ mcm_affinity_options = mcm_mem_pref mcm_flp_none mcm_accumulate
# @ queue

# @ job_type = parallel
# @ executable = /bin/true
# @ notification = complete
# @ checkpoint = no
# @ node = ,4
# @ tasks_per_node = 2
# @ network.MPI = fl_single,,US,low
# @ large_page = Y
# @ queue

# @ job_type = parallel
# @ executable = /bin/true
# @ checkpoint = interval
# @ blocking = unlimited
# @ total_tasks = 6
# @ network.XCPI = sn_all,Shared,US,Average,instances=max
# @ ckpt_file = /tmp/x.ckpt
# @ queue

# @ job_type = parallel
# @ executable = /bin/true
# @ checkpoint = no
# @ task_geometry = {(0,1) (2,3)}
# @ network.MPI_XCPI = fl_single,,IP,,instances=max
# @ queue


cd /tmp
./a.out
