# @ executable = /bin/true
# @ Cpu_Limit = 1:00:00,30:00
# @ Core_Limit = 0
# @ Data_Limit = 2gb,1.5gb
# @ File_Limit = unlimited
# @ Stack_Limit = 8 mb
# @ Rss_Limit = 512kw
# @ job_cpu_limit = 7200
# @ wall_clock_limit = 2:00:00
# @ ckpt_time_limit = 10:00,5:00
# @ queue
