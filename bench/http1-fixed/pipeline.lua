-- wrk script: sends DEPTH requests in one write (16 unless given after "--") and counts
-- each answer as a request, as a pipelining client does.
--   wrk -t2 -c64 -d5s -s bench/http1-fixed/pipeline.lua http://127.0.0.1:18500/ -- 16
init = function(args)
  local depth = tonumber(args[1]) or 16
  local requests = {}
  for i = 1, depth do requests[i] = wrk.format(nil) end
  batch = table.concat(requests)
end

request = function()
  return batch
end
