-- Neovim clipboard provider on vellcopy slots: the "+" and "*" registers
-- are slots, so a yank in the editor is a `vellpaste` in the shell and a
-- `vellcopy` in the shell is a "+p in the editor. Works without a display,
-- over SSH and on a console.
--
-- Load it from init.lua:
--   dofile('/usr/local/share/vellcopy/vellcopy.lua')
-- or from init.vim:
--   luafile /usr/local/share/vellcopy/vellcopy.lua
--
-- Settings, read at every use, so they can change while the editor runs:
--   vim.g.vellcopy_slot       slot of "+" (default "default", the slot of a bare vellpaste)
--   vim.g.vellcopy_star_slot  slot of "*" (default: the same as "+")
--   vim.g.vellcopy_timeout    milliseconds to wait for a program (default 5000)
--
-- Bytes stay exact: a charwise yank is stored without a line end, a
-- linewise one with exactly one after each line, NUL bytes included; a
-- slot that ends in a line end is put linewise, any other charwise.

local function slot_of(register)
  local plus = vim.g.vellcopy_slot or 'default'
  if register == '*' then return vim.g.vellcopy_star_slot or plus end
  return plus
end

-- One message per distinct failure: the editor asks the provider on every
-- put, and a missing slot must not repeat itself on each of them.
local last_failure = nil

local function report(text)
  if text ~= last_failure then
    last_failure = text
    vim.api.nvim_echo({ { text, 'WarningMsg' } }, true, {})
  end
end

-- Runs argv with `input` (a list of lines, joined by line ends, none after
-- the last) and returns its standard output as lines in the same form, or
-- nil once a failure has been reported.
local function run(argv, input)
  local out, err = { '' }, {}
  local ok, job = pcall(vim.fn.jobstart, argv, {
    stdout_buffered = true,
    stderr_buffered = true,
    on_stdout = function(_, data) out = data end,
    on_stderr = function(_, data) err = data end,
  })
  if not ok or job <= 0 then
    report('vellcopy: ' .. argv[1] .. ' cannot be started; is it on PATH?')
    return nil
  end
  if input then vim.fn.chansend(job, input) end
  vim.fn.chanclose(job, 'stdin')
  local status = vim.fn.jobwait({ job }, vim.g.vellcopy_timeout or 5000)[1]
  if status == -1 then
    vim.fn.jobstop(job)
    report('vellcopy: ' .. argv[1] .. ' did not finish in time')
    return nil
  end
  if status ~= 0 then
    report(vim.trim(table.concat(err, '\n')))
    return nil
  end
  last_failure = nil
  return out
end

local function copy(register)
  return function(lines, _)
    -- A linewise yank arrives with an empty last item, so the joined text
    -- ends in exactly one line end; a charwise one ends where it ends.
    run({ 'vellcopy', slot_of(register) }, lines)
  end
end

local function paste(register)
  return function()
    local lines = run({ 'vellpaste', slot_of(register) })
    if lines == nil then return { {}, 'v' } end
    if #lines > 1 and lines[#lines] == '' then
      table.remove(lines)
      return { lines, 'V' }
    end
    return { lines, 'v' }
  end
end

vim.g.clipboard = {
  name = 'vellcopy',
  copy = { ['+'] = copy('+'), ['*'] = copy('*') },
  paste = { ['+'] = paste('+'), ['*'] = paste('*') },
  cache_enabled = 0,
}
