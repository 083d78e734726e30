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
--   vim.g.vellcopy_terminal   true: every yank into "+ or "* also lands on the
--                             clipboard of the terminal you type in (OSC 52), over
--                             SSH too, by the rules of vellterm(1): text only, at most
--                             74991 bytes; a yank it refuses is stored and reported,
--                             and the terminal's clipboard is left as it was
--
-- On a host reached by ssh whose Host section at home gives it the reading
-- channel, "+p and "*p put the slot of the machine you sit at (vellfetch);
-- without one, the slot here. VELLCOPY_FETCH=0 in the editor's environment
-- always takes the slot here, VELLCOPY_FETCH=1 always the one at home; a
-- yank always goes to the slot here.
--
-- Bytes stay exact: a charwise yank is stored without a line end, a
-- linewise one with exactly one after each line, NUL bytes included; a
-- slot that ends in a line end is put linewise, any other charwise. Each
-- yank says in one line what it stored.

-- The folder of the programs, with a slash at its end. An installed copy
-- names its own install's bin/ here, so that it reaches those programs
-- whatever PATH Neovim was started with (a desktop launcher's, say);
-- empty, PATH finds them.
local bin = ''

local function slot_of(register)
  local plus = vim.g.vellcopy_slot or 'default'
  if register == '*' then return vim.g.vellcopy_star_slot or plus end
  return plus
end

-- One message per distinct failure: the editor asks the provider on every
-- put, and a missing slot must not repeat itself on each of them.
local last_failure = nil

-- A message longer than the room left in the command line makes the editor
-- ask for Enter, and take any other key pressed then as a command: a
-- letter pressed to dismiss the message would act on the text. So what is
-- shown is one line, cut to fit if need be, ending in an ellipsis. Without
-- a screen (--headless) nothing asks, and the text stays whole.
local function fit(text)
  if #vim.api.nvim_list_uis() == 0 then return text end
  text = text:gsub('\n', ' ')
  local room = vim.v.echospace + (vim.o.cmdheight - 1) * vim.o.columns
  if vim.fn.strdisplaywidth(text) <= room then return text end
  local cut = vim.fn.strcharpart(text, 0, room)
  while cut ~= '' and vim.fn.strdisplaywidth(cut .. '…') > room do
    cut = vim.fn.strcharpart(cut, 0, vim.fn.strchars(cut) - 1)
  end
  return cut .. '…'
end

local function report(text)
  if text ~= last_failure then
    last_failure = text
    vim.api.nvim_echo({ { fit(text), 'WarningMsg' } }, true, {})
  end
end

-- Runs one of the programs with `input` (a list of lines, joined by line
-- ends, none after the last) and returns its exit status, its standard
-- output as lines in the same form and its standard error as lines, or nil
-- once a failure has been reported (it did not start, or did not end in
-- time).
local function execute(args, input)
  local program = args[1]
  local argv = vim.list_extend({ bin .. program }, args, 2)
  local out, err = { '' }, {}
  local ok, job = pcall(vim.fn.jobstart, argv, {
    stdout_buffered = true,
    stderr_buffered = true,
    on_stdout = function(_, data) out = data end,
    on_stderr = function(_, data) err = data end,
  })
  if not ok or job <= 0 then
    report('vellcopy: ' .. program .. ' konnte nicht gestartet werden; liegt es im PATH?')
    return nil
  end
  if input then vim.fn.chansend(job, input) end
  vim.fn.chanclose(job, 'stdin')
  local status = vim.fn.jobwait({ job }, vim.g.vellcopy_timeout or 5000)[1]
  if status == -1 then
    vim.fn.jobstop(job)
    report('vellcopy: ' .. program .. ' wurde nicht rechtzeitig fertig')
    return nil
  end
  return status, out, err
end

-- The same, giving only the output of a program that succeeded; nil once
-- its failure has been reported.
local function run(args, input)
  local status, out, err = execute(args, input)
  if status == nil then return nil end
  if status ~= 0 then
    report(vim.trim(table.concat(err, '\n')))
    return nil
  end
  last_failure = nil
  return out
end

-- The terminal's clipboard, by vellterm's rules. Neovim cannot open
-- /dev/tty, and a child writing there would cut into the screen drawing,
-- so the sequence goes out through Neovim's own stream to the terminal.
local MAX_TERMINAL_TEXT = 74991
local BASE64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'

local function base64(text)
  local out = {}
  for i = 1, #text, 3 do
    local a, b, c = text:byte(i, i + 2)
    local group = a * 65536 + (b or 0) * 256 + (c or 0)
    local digits = {}
    for k = 4, 1, -1 do
      digits[k] = group % 64 + 1
      group = math.floor(group / 64)
    end
    out[#out + 1] = BASE64:sub(digits[1], digits[1]) .. BASE64:sub(digits[2], digits[2])
      .. (b and BASE64:sub(digits[3], digits[3]) or '=') .. (c and BASE64:sub(digits[4], digits[4]) or '=')
  end
  return table.concat(out)
end

-- Valid UTF-8 by the standard definition: no overlong forms, no
-- surrogates, nothing above U+10FFFF.
local function is_utf8(text)
  local i, n = 1, #text
  while i <= n do
    local lead = text:byte(i)
    local length, code, minimum = 1, lead, 0
    if lead >= 0xC2 and lead <= 0xDF then
      length, code, minimum = 2, lead - 0xC0, 0x80
    elseif lead >= 0xE0 and lead <= 0xEF then
      length, code, minimum = 3, lead - 0xE0, 0x800
    elseif lead >= 0xF0 and lead <= 0xF4 then
      length, code, minimum = 4, lead - 0xF0, 0x10000
    elseif lead >= 0x80 then
      return false
    end
    if i + length - 1 > n then return false end
    for k = i + 1, i + length - 1 do
      local byte = text:byte(k)
      if byte < 0x80 or byte > 0xBF then return false end
      code = code * 64 + byte - 0x80
    end
    if code < minimum or code > 0x10FFFF or (code >= 0xD800 and code <= 0xDFFF) then return false end
    i = i + length
  end
  return true
end

-- GNU screen passes DCS strings of up to 767 bytes on unchanged; the
-- inner terminator's backslash goes alone, as it would end the string.
local function screen_wrapped(sequence)
  local out, body = {}, sequence:sub(1, -2)
  for i = 1, #body, 767 do out[#out + 1] = '\27P' .. body:sub(i, i + 766) .. '\27\\' end
  out[#out + 1] = '\27P\\\27\\'
  return table.concat(out)
end

-- Whether the slot went out; a refusal has been reported.
local function to_terminal(slot, lines)
  -- Inside tmux, vellterm hands the slot to tmux, which forwards it under
  -- its own settings; a pane's own sequence would be dropped by default.
  if os.getenv('TMUX') then
    return run({ 'vellterm', slot }) ~= nil
  end
  if #vim.api.nvim_list_uis() == 0 then return false end
  -- Within a line, a NUL byte is held as a line end.
  local parts = {}
  for i = 1, #lines do parts[i] = lines[i]:gsub('\n', '\0') end
  local text = table.concat(parts, '\n')
  local refused
  if #text > MAX_TERMINAL_TEXT then
    refused = 'ist mit ' .. #text .. ' Bytes zu groß für die Zwischenablage des Terminals (höchstens '
      .. MAX_TERMINAL_TEXT .. ' Bytes); nichts wurde gesendet.'
  elseif not is_utf8(text) then
    refused = 'ist kein gültiges UTF-8; das Terminal erhält nur Text, nichts wurde gesendet.'
  elseif text:find('\0', 1, true) then
    refused = 'enthält NUL-Bytes; das Terminal erhält nur Text, nichts wurde gesendet.'
  end
  if refused then
    report("term: Die Ablage '" .. slot .. "' " .. refused)
    return false
  end
  local sequence = '\27]52;c;' .. base64(text) .. '\27\\'
  if os.getenv('STY') then sequence = screen_wrapped(sequence) end
  vim.fn.chansend(vim.v.stderr, sequence)
  return true
end

local function copy(register)
  return function(lines, regtype)
    -- A linewise yank arrives with an empty last item, so the joined text
    -- ends in exactly one line end; a charwise one ends where it ends.
    local slot = slot_of(register)
    if not run({ 'vellcopy', slot }, lines) then return end
    local sent = ''
    if vim.g.vellcopy_terminal then
      -- A failure has been shown, and stays.
      if not to_terminal(slot, lines) then return end
      sent = ' und ans Terminal gesendet'
    end
    local what
    if regtype == 'v' then
      what = vim.fn.strchars(table.concat(lines, '\n')) .. ' Zeichen'
    else
      local count = #lines - (lines[#lines] == '' and 1 or 0)
      what = count .. (count == 1 and ' Zeile' or ' Zeilen')
    end
    vim.api.nvim_echo({ { fit('vellcopy: ' .. what .. " in der Ablage '" .. slot .. "' gespeichert" .. sent) } }, false, {})
  end
end

-- The SSH_AUTH_SOCK whose channel home was found not to read: the editor
-- then takes the slot here at once, rather than asking home on every put
-- again. A new login over ssh comes with a socket of its own.
local unread = nil

-- Whether a put asks home first (VELLCOPY_FETCH: 1 always, 0 never,
-- otherwise where a reading channel may exist). An editor without
-- SSH_CONNECTION or SSH_AUTH_SOCK runs on the machine you sit at, or has no
-- channel home at all; a host without vellfetch installed has none either.
local function fetches()
  local mode = vim.env.VELLCOPY_FETCH
  if mode == '0' then return false end
  if mode == '1' then return true end
  local socket = vim.env.SSH_AUTH_SOCK
  return (vim.env.SSH_CONNECTION or '') ~= '' and (socket or '') ~= '' and socket ~= unread
    and vim.fn.executable(bin .. 'vellfetch') == 1
end

-- The slot as lines, from home where a reading channel exists; nil once a
-- failure has been reported. Without a reading channel it is as if home
-- had not been asked; any other failure is shown, as the slot here would
-- be another text than the one asked for.
local function slot_text(slot)
  if fetches() then
    local status, out, err = execute({ 'vellfetch', slot })
    if status == nil then return nil end
    if status == 0 then
      last_failure = nil
      return out
    end
    local line = vim.trim(table.concat(err, '\n'))
    if status ~= 1 or vim.env.VELLCOPY_FETCH == '1' or not vim.startswith(line, 'fetch: Kein Lesekanal nach Hause') then
      report(line)
      return nil
    end
    unread = vim.env.SSH_AUTH_SOCK
  end
  return run({ 'vellpaste', slot })
end

local function paste(register)
  return function()
    local lines = slot_text(slot_of(register))
    -- Once a failure is shown, an empty text rather than none: none would
    -- add the editor's own E353 below that line, and two lines ask for
    -- Enter.
    if lines == nil then return { { '' }, 'v' } end
    -- Neovim drops the empty last item of a linewise text itself: the
    -- text as it came, so that a slot ending in an empty line keeps it.
    if #lines > 1 and lines[#lines] == '' then return { lines, 'V' } end
    return { lines, 'v' }
  end
end

vim.g.clipboard = {
  name = 'vellcopy',
  copy = { ['+'] = copy('+'), ['*'] = copy('*') },
  paste = { ['+'] = paste('+'), ['*'] = paste('*') },
  cache_enabled = 0,
}
