" Yank into and put from vellcopy slots in Vim, which has no clipboard of
" its own without a display.
"
" Load it from your vimrc:
"   source /usr/local/share/vellcopy/vellcopy.vim
"
" Commands (SLOT defaults to g:vellcopy_slot, itself "default"):
"   :[range]VellYank [SLOT]   the lines of range (default: the current line)
"   :VellPut [SLOT]           put the slot after the cursor; :VellPut! before
" Mappings (<Leader> is "\" unless you set mapleader):
"   <Leader>vy   normal: the current line (a count takes more); visual: the selection
"   <Leader>vp   put the slot after the cursor; <Leader>vP before
"
" Bytes stay exact: a charwise selection is stored without a line end, whole
" lines with exactly one after each, NUL bytes included. A slot that ends in
" a line end is put as whole lines, any other charwise, like a register.
" The text goes through pipes only, never through a temporary file. Each
" yank says in one line what it stored.
"
" With  let g:vellcopy_terminal = 1  every yank also puts the slot on the
" clipboard of the terminal you type in (vellterm), over ssh too.
"
" On a host reached by ssh whose Host section at home gives it the reading
" channel, :VellPut and its mappings put the slot of the machine you sit at
" (vellfetch); without one, the slot here. VELLCOPY_FETCH=0 in Vim's
" environment always takes the slot here, VELLCOPY_FETCH=1 always the one
" at home; a yank always goes to the slot here.

if exists('g:loaded_vellcopy')
  finish
endif
let g:loaded_vellcopy = 1
if !has('job') || !has('channel')
  echohl ErrorMsg
  echomsg 'vellcopy.vim braucht ein Vim mit +job und +channel (Debian: vim, vim-nox)'
  echohl None
  finish
endif

" The folder of the programs, with a slash at its end. An installed copy
" names its own install's bin/ here, so that it reaches those programs
" whatever PATH Vim was started with; empty, PATH finds them.
let s:bin = ''

" Vim's own word for a program that is not there names neither it nor
" PATH; so it is looked for first.
function! s:missing(program) abort
  return executable(a:program) ? [] : ['vellcopy: ' . fnamemodify(a:program, ':t') . ' konnte nicht gestartet werden']
endfunction

function! s:slot(name) abort
  return empty(a:name) ? get(g:, 'vellcopy_slot', 'default') : a:name
endfunction

" A message longer than the room left in the command line makes Vim ask
" for Enter, and take any other key pressed then as a command: a letter
" pressed to dismiss the message would act on the text. So a line that
" would not fit is cut to fit, and ends in an ellipsis.
function! s:fit(text) abort
  let room = v:echospace + (&cmdheight - 1) * &columns
  if strdisplaywidth(a:text) <= room
    return a:text
  endif
  let cut = strcharpart(a:text, 0, room)
  while cut !=# '' && strdisplaywidth(cut . '…') > room
    let cut = strcharpart(cut, 0, strchars(cut) - 1)
  endwhile
  return cut . '…'
endfunction

function! s:error(lines) abort
  echohl ErrorMsg
  echomsg s:fit(join(a:lines, ' '))
  echohl None
endfunction

" How long a program may go without a sign of life before it is given up.
let s:patience = 10000

function! s:collect(lines, channel, line) abort
  call add(a:lines, a:line)
endfunction

function! s:closed(state, channel) abort
  let a:state.closed = 1
endfunction

" By bytes: split() would match a NUL together with a composing character
" after it, and so miss it.
function! s:split_at_nul(line) abort
  let parts = []
  let start = 0
  let at = stridx(a:line, "\n")
  while at >= 0
    call add(parts, strpart(a:line, start, at - start))
    let start = at + 1
    let at = stridx(a:line, "\n", start)
  endwhile
  return add(parts, strpart(a:line, start))
endfunction

" Runs argv and waits for it, with a register's list of lines as its input
" when one is given: a line end between items, a NUL for each "\n" inside
" one. Through pipes only, so no byte of the slot reaches a file. Gives
" [exit status, output lines, error lines]; the output as Vim reads lines,
" a NUL as "\n", and whether it ended in a line end is not told.
function! s:run(argv, ...) abort
  let missing = s:missing(a:argv[0])
  if !empty(missing)
    return [-1, [], missing]
  endif
  let state = {'out': [], 'err': [], 'closed': 0}
  let job = job_start(a:argv, {'in_io': a:0 ? 'pipe' : 'null', 'in_mode': 'raw',
        \ 'out_mode': 'nl', 'out_cb': function('s:collect', [state.out]),
        \ 'err_mode': 'nl', 'err_cb': function('s:collect', [state.err]),
        \ 'close_cb': function('s:closed', [state])})
  if job_status(job) ==# 'fail'
    return [-1, [], ['vellcopy: ' . fnamemodify(a:argv[0], ':t') . ' konnte nicht gestartet werden']]
  endif
  let channel = job_getchannel(job)
  if a:0
    " A program that ends without reading (a refused name) closes the pipe;
    " its own message says why.
    try
      if stridx(join(a:1, ''), "\n") < 0
        call ch_sendraw(channel, join(a:1, "\n"))
      else
        let runs = [[]]
        for line in a:1
          let parts = s:split_at_nul(line)
          call add(runs[-1], parts[0])
          for part in parts[1:]
            call add(runs, [part])
          endfor
        endfor
        for i in range(len(runs))
          call ch_sendraw(channel, i ? 0z00 : 0z)
          call ch_sendraw(channel, join(runs[i], "\n"))
        endfor
      endif
    catch /^Vim\%((\a\+)\)\=:E631:/
    endtry
    call ch_close_in(channel)
  endif
  let alive = reltime()
  let seen = 0
  while !state.closed || job_status(job) ==# 'run'
    if len(state.out) + len(state.err) != seen
      let seen = len(state.out) + len(state.err)
      let alive = reltime()
    elseif reltimefloat(reltime(alive)) * 1000 >= s:patience
      call job_stop(job, 'kill')
      return [-1, [], ['vellcopy: ' . fnamemodify(a:argv[0], ':t') . ' hat sich ' . s:patience / 1000 . ' s lang nicht gemeldet']]
    endif
    sleep 1m
  endwhile
  return [job_info(job).exitval, state.out, state.err]
endfunction

" Stores lines as they would stand in a register of that type.
function! VellcopyYank(lines, regtype, ...) abort
  let slot = s:slot(get(a:, 1, ''))
  let [status, output, errors] = s:run([s:bin . 'vellcopy', slot], a:regtype ==# 'v' ? a:lines : a:lines + [''])
  if status != 0
    call s:error(empty(errors) ? ['vellcopy: vellcopy schlug ohne Meldung fehl'] : errors)
    return
  endif
  " Counted as Vim shows the text: a NUL is one character.
  let what = a:regtype ==# 'v' ? strchars(join(a:lines, "\n")) . ' Zeichen'
        \ : len(a:lines) . (len(a:lines) == 1 ? ' Zeile' : ' Zeilen')
  let said = 'vellcopy: ' . what . " in der Ablage '" . slot . "' gespeichert"
  if get(g:, 'vellcopy_terminal', 0)
    " Not a job: Vim starts each job in a session of its own, without the
    " terminal, and vellterm writes to the terminal. Vim waits meanwhile and
    " draws nothing, so the sequence cannot land inside its screen output;
    " it is not shown. Only an error line comes back, so nothing of the
    " slot passes through the file system() reads it from.
    let missing = s:missing(s:bin . 'vellterm')
    if !empty(missing)
      call s:error(missing)
      return
    endif
    silent let failed = system(shellescape(s:bin . 'vellterm') . ' ' . shellescape(slot) . ' 2>&1')
    if v:shell_error
      call s:error(empty(failed) ? ['vellcopy: vellterm schlug ohne Meldung fehl'] : split(failed, "\n"))
      return
    endif
    let said .= ' und ans Terminal gesendet'
  endif
  " Drawn first: leaving a visual selection draws the screen again after
  " the mapping, and would wipe out the line.
  redraw
  echo s:fit(said)
endfunction

" The SSH_AUTH_SOCK whose channel home was found not to read: Vim then
" takes the slot here at once, rather than asking home on every put again.
" A new login over ssh comes with a socket of its own.
let s:unread = ''

" Whether a put asks home first (VELLCOPY_FETCH: 1 always, 0 never,
" otherwise where a reading channel may exist). A Vim without
" SSH_CONNECTION or SSH_AUTH_SOCK runs on the machine you sit at, or has no
" channel home at all; a host without vellfetch installed has none either.
function! s:fetches() abort
  if $VELLCOPY_FETCH ==# '0' || $VELLCOPY_FETCH ==# '1'
    return $VELLCOPY_FETCH ==# '1'
  endif
  return !empty($SSH_CONNECTION) && !empty($SSH_AUTH_SOCK) && $SSH_AUTH_SOCK !=# s:unread
        \ && executable(s:bin . 'vellfetch')
endfunction

" The slot's lines from program (vellpaste, or vellfetch for the one at
" home) as [lines with a "y" after the content, error lines], or [[],
" error lines] when it failed. Vim reads the output as lines, and would
" drop a CR before a line end, so each line gets an "x" to lose again. The
" "y", there only when the program succeeded, tells whether it ended in a
" line end: "a\n" gives ['ax', 'yx'], "a" gives ['ayx'].
function! s:read(program, slot) abort
  let missing = s:missing(s:bin . a:program)
  if !empty(missing)
    return [[], missing]
  endif
  let [status, lines, errors] = s:run(['sh', '-c', '{ "$2" "$1" && printf y; } | LC_ALL=C sed "s/\$/x/"',
        \ 'sh', a:slot, s:bin . a:program])
  call map(lines, 'v:val[:-2]')
  if status != 0 || empty(lines) || lines[-1][-1:] !=# 'y'
    return [[], empty(errors) ? ['vellcopy: ' . a:program . ' schlug ohne Meldung fehl'] : errors]
  endif
  return [lines, errors]
endfunction

" The slot as [lines, regtype], or [] once the failure has been shown. From
" home where a reading channel exists: without one it is as if home had not
" been asked; any other failure is shown, as the slot here would be another
" text than the one asked for.
function! VellcopySlot(...) abort
  let slot = s:slot(get(a:, 1, ''))
  if s:fetches()
    let [lines, errors] = s:read('vellfetch', slot)
    if empty(lines) && $VELLCOPY_FETCH !=# '1' && stridx(get(errors, 0, ''), 'fetch: Kein Lesekanal nach Hause') == 0
      let s:unread = $SSH_AUTH_SOCK
      let [lines, errors] = s:read('vellpaste', slot)
    endif
  else
    let [lines, errors] = s:read('vellpaste', slot)
  endif
  if empty(lines)
    call s:error(errors)
    return []
  endif
  let lines[-1] = lines[-1][:-2]
  if len(lines) > 1 && lines[-1] ==# ''
    return [lines[:-2], 'V']
  endif
  return [lines, 'v']
endfunction

function! VellcopyPut(before, ...) abort
  let slot = VellcopySlot(get(a:, 1, ''))
  if empty(slot)
    return
  endif
  " Through a register, so Vim decides where charwise and linewise text go;
  " the register is given back afterwards.
  let saved = getreginfo('v')
  call setreg('v', slot[0], slot[1])
  execute 'normal! "v' . (a:before ? 'P' : 'p')
  call setreg('v', saved)
endfunction

function! s:yank_selection() abort
  let saved = getreginfo('v')
  " Silent: its own "N lines yanked" would stand before the line that
  " says where they went, and two lines ask for Enter.
  silent normal! gv"vy
  " A block goes out as whole lines.
  call VellcopyYank(getreg('v', 1, 1), getregtype('v') ==# 'v' ? 'v' : 'V')
  call setreg('v', saved)
endfunction

command! -range -nargs=? VellYank call VellcopyYank(getline(<line1>, <line2>), 'V', <q-args>)
command! -bang -nargs=? VellPut call VellcopyPut(<bang>0, <q-args>)

nnoremap <silent> <Leader>vy :<C-U>execute line('.') . ',' . (line('.') + v:count1 - 1) . 'VellYank'<CR>
xnoremap <silent> <Leader>vy :<C-U>call <SID>yank_selection()<CR>
nnoremap <silent> <Leader>vp :<C-U>VellPut<CR>
nnoremap <silent> <Leader>vP :<C-U>VellPut!<CR>
