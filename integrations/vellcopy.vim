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

if exists('g:loaded_vellcopy')
  finish
endif
let g:loaded_vellcopy = 1

function! s:slot(name) abort
  return empty(a:name) ? get(g:, 'vellcopy_slot', 'default') : a:name
endfunction

function! s:error(lines) abort
  echohl ErrorMsg
  echomsg join(a:lines, ' ')
  echohl None
endfunction

" Stores lines as they would stand in a register of that type: the list
" goes out with a line end between items and a NUL for every line end
" inside one, so an empty last item is a final line end.
function! VellcopyYank(lines, regtype, ...) abort
  let lines = a:regtype ==# 'v' ? a:lines : a:lines + ['']
  let err = tempname()
  call system('vellcopy ' . shellescape(s:slot(get(a:, 1, ''))) . ' 2>' . shellescape(err), lines)
  if v:shell_error
    call s:error(filereadable(err) ? readfile(err) : ['vellcopy failed'])
  endif
  call delete(err)
endfunction

" The slot as [lines, regtype], or [] once the failure has been shown.
function! VellcopySlot(...) abort
  let err = tempname()
  " systemlist() drops a final line end; a marker after the content keeps
  " it: "a\n" gives ['a', 'x'], "a" gives ['ax'].
  let lines = systemlist('vellpaste ' . shellescape(s:slot(get(a:, 1, ''))) . ' 2>' . shellescape(err) . ' && printf x')
  let failed = v:shell_error
  let message = filereadable(err) ? readfile(err) : []
  call delete(err)
  if failed || empty(lines) || lines[-1] !~# 'x$'
    call s:error(empty(message) ? ['vellpaste failed'] : message)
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
  normal! gv"vy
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
